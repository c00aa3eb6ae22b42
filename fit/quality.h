// How well a fit explains its data: the deviance of a Poisson fit and its chi-square tail.
#ifndef FIT_QUALITY_H
#define FIT_QUALITY_H

#include <cstdint>

// The regularised upper incomplete gamma function Q(a, x) = Gamma(a, x) / Gamma(a), for
// a > 0 and x >= 0 (NaN otherwise): the chi-square upper tail of x on k degrees of freedom
// is Q(k / 2, x / 2).
double upperGammaRegularised(double a, double x);

// log(Gamma(a)) for a > 0.
double logGamma(double a);

// Moments of one point's Poisson deviance d = 2 (v log(v/m) - (v - m)) for v ~ Poisson(m),
// m > 0 (NaN otherwise): the mean of d, then the variance and third central moment of d
// less its part linear in v - m (slope Cov(d, v) / m). A fit with a free offset takes that
// part off: at a few counts a point it is most of the deviance's spread (the deviance
// counts the photons, and the fitted model holds as many as the data). Exact sums over
// the counts, tabulated for m from 2^-20 to 2^14 (relative error below 1e-4), chi-square
// on one degree of freedom (1, 2, 8) with its 1/m term above. moments[3]: c = m^2 times
// the mean's second derivative in m.
void devianceMoments(double m, double moments[4]);
// The sums of count points' moments 0 to 2 (mean, variance, third) in sums, and each
// point's weight of the mean's shortfall: 0.5 c / m^2 where m > 0 and |c / m| > 1e-2, and
// that is finite, else 0. Points with any moment NaN make the sums NaN.
void devianceMomentSums(const double* m, int32_t count, double sums[3], double* weights);

// P(deviance or more) for a fit of numFree parameters whose points' moments
// (devianceMoments) add up to sums: a gamma law shifted to the mean, variance and
// skewness of the fitted deviance, those of the points' less those of chi-square on
// numFree (what the fit takes off besides the linear part). At a few counts a point the
// deviance is far from chi-square on dof (at m = 0.1 a point's mean is 0.6); this law
// holds at every count level.
double devianceTail(double deviance, const double sums[3], double numFree);

#endif

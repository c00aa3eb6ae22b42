// How well a fit explains its data: the deviance of a Poisson fit and its chi-square tail.
#ifndef FIT_QUALITY_H
#define FIT_QUALITY_H

// The regularised upper incomplete gamma function Q(a, x) = Gamma(a, x) / Gamma(a), for
// a > 0 and x >= 0 (NaN otherwise): the chi-square upper tail of x on k degrees of freedom
// is Q(k / 2, x / 2).
double upperGammaRegularised(double a, double x);

// log(Gamma(a)) for a > 0.
double logGamma(double a);

#endif

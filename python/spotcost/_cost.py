"""spotcost.Cost: the error of the model against data submitted once, for your own optimiser."""
import numpy as np

from . import _core
from ._localize import METHODS


class Cost:
    """Data submitted once, scored many times against P, spotcost's evaluation.

        cost = spotcost.Cost(image, "idiv", 2)
        err = cost(P)
        err, grad, curv = cost(P, gradient=True, curvature=True)

    data: up to 3 axes, any real dtype (held as float64, the axes as MATLAB and Octave hold
    them, so the numbers are the MEX file's). method: 'mse', 'idiv' or 'fidiv'. D: the
    centre coordinates per spot, 0 to 3. P = [offset, width, amplitude, centre (D values),
    ...], centres counted from floor(size / 2) of each axis, in the array's axis order.
    """

    def __init__(self, data, method, D):
        data = np.asarray(data)
        if data.dtype.kind not in "biuf":
            raise TypeError("The data must be a real numeric array (not complex, sparse or text).")
        if data.ndim > 3:
            raise ValueError("The data may have at most 3 axes here.")
        if method not in METHODS:
            raise ValueError("Invalid method: use 'mse', 'idiv' or 'fidiv'.")
        if D not in (0, 1, 2, 3) or isinstance(D, bool):
            raise ValueError("The number of dimensions to fit must be 0, 1, 2 or 3.")
        self._data = np.asfortranarray(data, dtype=np.float64)
        self.shape = data.shape
        self.method = method
        self.D = int(D)

    def __call__(self, P, *, model=False, elements=False, gradient=False, curvature=False):
        """ERR, then those of model (the model at each point), elements (each point's
        error), gradient (dERR/dP) and curvature (the Gauss-Newton curvature) asked for."""
        P = np.ascontiguousarray(P, dtype=np.float64)
        if P.ndim != 1 and not (P.ndim == 2 and 1 in P.shape):
            raise ValueError("All parameters should be in a single vector.")
        P = P.reshape(-1)
        if P.size == 0:
            raise ValueError("The parameter vector holds no values.")
        if (P.size - 2) % (self.D + 1) != 0:
            raise ValueError("Number of parameters (2 globals and rest) does not match with "
                             "number of dimensions to fit.")
        out = _core.cost(self._data, list(self.shape) or [1], METHODS.index(self.method),
                         self.D, P, model, elements, gradient, curvature)
        results = [out["err"]]
        for wanted, name in ((model, "model"), (elements, "elements"), (gradient, "gradient"),
                             (curvature, "curvature")):
            if wanted:
                results.append(out[name])
        return results[0] if len(results) == 1 else tuple(results)

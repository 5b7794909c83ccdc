"""Short tour of quorvane."""
import numpy as np

import quorvane

print("quorvane", quorvane.version())
print("registered:", len(quorvane.__all__), "names")

# Bilinear sampling of a 2-D grid function (x fastest), clamped to the rectangle.
xs, ys = np.linspace(0.0, 1.0, 8), np.linspace(0.0, 2.0, 6)
field = np.add.outer(xs, 2.0 * ys)  # f(x, y) = x + 2y, shape (nx, ny)
values = field.ravel(order="F")
print("f(0.3, 1.1) ~", quorvane.sample_gridfn2d(values, 0.0, 1.0, 8, 0.0, 2.0, 6, 0.3, 1.1))

# Every failure the library reports on its own account is a QuorvaneError.  A deliberate
# example: the same call given one value too few.
try:
    quorvane.sample_gridfn2d(values[:-1], 0.0, 1.0, 8, 0.0, 2.0, 6, 0.3, 1.1)
except quorvane.QuorvaneError as err:
    print("deliberate error example (one value too few), QuorvaneError:", err)

# The 1-D heat equation: a cosine mode under reflecting ends decays like exp(-pi^2 t).
x = np.linspace(0.0, 1.0, 201)
heat = quorvane.Heat1D(0.0, 1.0, 201, np.cos(np.pi * x))
heat.evolve(0.1, n_steps=200)
print("Heat1D max error vs exp(-pi^2 t) cos(pi x):",
      np.max(np.abs(heat.values() - np.exp(-np.pi**2 * 0.1) * np.cos(np.pi * x))))

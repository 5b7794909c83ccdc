"""The obstacle problem as examples/drift_obstacle.py runs it."""
from .common import ROOT, Row, Table, fmt, load, quietly


OBSTACLE_SIZES = ((101, 50), (201, 100), (401, 400))


def obstacle():
    """ObstacleChernoff as examples/drift_obstacle.py runs it, at three sizes."""
    example = load(ROOT / "examples" / "drift_obstacle.py")

    def measure():
        return [fmt(quietly(example.main, n, ns)["ObstacleChernoff"]) for n, ns in OBSTACLE_SIZES], {}
    return Table("Obstacle: ObstacleChernoff against a projected Crank-Nicolson solution (examples/drift_obstacle.py: "
                 "u >= 0.6 - x^2/4 on [-2, 2], t = 0.1)",
                 ["class"] + [f"{n} nodes, {ns} steps" for n, ns in OBSTACLE_SIZES],
                 [Row("`ObstacleChernoff`", measure)])

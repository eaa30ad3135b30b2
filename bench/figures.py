"""A measured quantity and how the reports print it."""
import statistics


class Figure:
    """One measured quantity: every run's value, reported as median (min, max)."""

    def __init__(self, label, unit, values, scale=1.0, digits=1):
        self.label = label
        self.unit = unit
        self.values = list(values)
        self.scale = scale
        self.digits = digits

    @property
    def median(self):
        return statistics.median(self.values)

    def cell(self, value):
        return f"{value * self.scale:,.{self.digits}f}"

    def row(self, key):
        return (f"| {key} | {self.label} | {self.cell(self.median)} | {self.cell(min(self.values))} "
                f"| {self.cell(max(self.values))} | {self.unit} | {len(self.values)} |")


def spread(figure):
    """median (min–max)"""
    return f"{figure.cell(figure.median)} ({figure.cell(min(figure.values))}–{figure.cell(max(figure.values))})"

"""Fixtures of the binding's tests: the namespace guard and the simulators."""

from __future__ import annotations

from typing import Iterator, List, Optional, Sequence

import pytest

import kalmo

from harness import Simulator, VethNetwork, refusal, veth_networks


class Simulators:
    """Starts simulators for one test and stops them at its end."""

    def __init__(self) -> None:
        self.started: List[Simulator] = []

    def start(self, *args: str, network: Optional[VethNetwork] = None) -> Simulator:
        simulator = Simulator(list(args), network)
        self.started.append(simulator)
        return simulator

    def stop_all(self) -> List[int]:
        return [simulator.stop() for simulator in self.started]


@pytest.fixture
def netns() -> List[VethNetwork]:
    """Refuses the test outside a private network namespace; gives its veth networks."""
    reason = refusal()
    if reason is not None:
        pytest.fail(
            "refusing to let the library send outside a private network namespace "
            f"({reason}); run the test under scripts/netns-run, as ctest does",
            pytrace=False,
        )
    # Tests that run one after the other in one process start from an empty list.
    kalmo.clear_readers()
    return veth_networks()


@pytest.fixture
def sims(netns: Sequence[VethNetwork]) -> Iterator[Simulators]:
    simulators = Simulators()
    yield simulators
    assert simulators.stop_all() == [0] * len(simulators.started), "a simulator did not end cleanly"

import pytest

import indi_harness


@pytest.fixture
def indi(tmp_path):
    """Starts servers and monitors for a test; stops them all afterwards, whatever happened."""
    why = indi_harness.missing_tools()
    if why:
        pytest.skip(why)

    class Lab:
        def __init__(self):
            self.servers, self.monitors = [], []
            self.work = tmp_path

        def server(self, **kwargs):
            kwargs.setdefault("name", f"s{len(self.servers)}")
            server = indi_harness.Server(kwargs.pop("work", tmp_path), **kwargs)
            self.servers.append(server)
            return server

        def monitor(self, server):
            monitor = indi_harness.Monitor(server.port)
            self.monitors.append(monitor)
            return monitor

    lab = Lab()
    yield lab
    for monitor in lab.monitors:
        monitor.close()
    for server in reversed(lab.servers):
        server.stop()

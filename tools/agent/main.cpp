// kalmo-agent: the live reader inventory of one site on an MQTT broker.
// Every reader is a retained topic, every change an event, and the agent's
// own state a retained topic that its last will turns offline.
#include <cstdio>
#include <exception>

#include "agent.h"
#include "command_line.h"
#include "interrupt.h"
#include "options.h"

int main(int argc, char** argv) {
    using namespace kalmo;
    try {
        host::SetProgramName("kalmo-agent");
        int status = host::kExitOk;
        auto configuration = agent::Configure(argc, argv, status);
        if (!configuration) return status;
        std::string error;
        if (!host::Wakeup::Install(error)) {
            host::Error(error);
            return host::kExitFailure;
        }
        agent::Agent agent(*configuration);
        return agent.Run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kalmo-agent: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "kalmo-agent: unexpected failure\n");
    }
    return 1;
}

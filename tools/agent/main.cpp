// kalmo-agent: the live reader inventory of one site on an MQTT broker.
// Every reader is a retained topic, every change an event, and the agent's
// own state a retained topic that its last will turns offline.
#include <exception>

#include "agent.h"
#include "command_line.h"
#include "interrupt.h"
#include "options.h"
#include "output.h"
#include "system.h"

int main(int argc, char** argv) {
    using namespace kalmo;
    try {
        host::SetProgramName("kalmo-agent");
        // Under systemd the journal marks every line, a fault of the
        // configuration too; elsewhere the log's lines carry their time once
        // the workers run (Agent::Run): a fault of the command line is said
        // as any command says it.
        if (host::ErrorsGoToJournal()) host::SetLogStyle(host::LogStyle::Journal);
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
        host::Error(e.what());
    } catch (...) {
        host::Error("unexpected failure");
    }
    return 1;
}

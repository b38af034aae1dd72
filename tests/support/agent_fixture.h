#pragma once
// The controller as the tests build it: a scratch folder that holds
// config.json and agent.log, the token in memory, every balloon notice
// recorded, and connection timings short enough for tests (nothing answers
// the tests' server address, so attempts fail and retry quickly).
#include "agent.h"
#include "memory_secret_store.h"
#include "os/policy_source.h"
#include "test_support.h"

#include <memory>

class AgentFixture {
public:
    AgentFixture();   // points CONFIG_PATH and LOG_FILE_PATH into the scratch folder

    // The options make_agent uses unless given others.
    AgentOptions options();
    // A controller whose secret store holds `token` (none when empty).
    std::unique_ptr<ZelvikAgent> make_agent(const QString& token = QString());
    std::unique_ptr<ZelvikAgent> make_agent(const QString& token, const AgentOptions& options);

    ScratchLog log;
    MemorySecretStore store;
    QList<RecordedNotice> notices;
    // The administrator's settings file is looked for in the scratch folder
    // ("policy.json", absent unless a test writes it), never in /etc.
    PolicyFileLocation policy_file;
    ScopedPolicyFileLocation policy_file_in_place{&policy_file};
};

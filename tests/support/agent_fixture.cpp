/*
 * Builds controllers that keep their configuration, log, policy file and token inside one fixture,
 * with quick reconnects.
 */
#include "agent_fixture.h"

#include "app_constants.h"

#include <QDir>

AgentFixture::AgentFixture()
{
    CONFIG_PATH = QDir(log.dir()).filePath(QStringLiteral("config.json"));
    LOG_FILE_PATH = log.path();
    policy_file.path = to_std(QDir(log.dir()).filePath(QStringLiteral("policy.json")));
}

AgentOptions AgentFixture::options()
{
    AgentOptions o;
    o.secret_store = &store;
    // The observer captures this fixture and the options carry the store's address, so an agent
    // must be destroyed before its fixture.
    o.notice_observer = [this](const QString& t, const QString& x, QSystemTrayIcon::MessageIcon i, int ms) {
        notices << RecordedNotice{t, x, i, ms};
    };
    o.ws.reconnect_delay_ms = 50;
    o.ws.open_timeout_ms = 2000;
    return o;
}

std::unique_ptr<ZelvikAgent> AgentFixture::make_agent(const QString& token)
{
    return make_agent(token, options());
}

std::unique_ptr<ZelvikAgent> AgentFixture::make_agent(const QString& token, const AgentOptions& options)
{
    // Each build resets the shared store, so a second agent on the same fixture starts from this
    // token, not from what the first one saved.
    store.has_entry = !token.isEmpty();
    store.stored = token;
    int argc = 1;
    static char name[] = "zelvik-test";
    static char* argv[] = {name, nullptr};
    return std::make_unique<ZelvikAgent>(argc, argv, options);
}

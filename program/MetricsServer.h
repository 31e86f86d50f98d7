#pragma once
// The metrics endpoint (`--metrics [ADDRESS:]PORT`) on the event loop: each
// scraper's connection is read and answered as its socket becomes ready,
// with a deadline for the request and one for the answer, at most 16 at once
// (the shell's pump).
#include <QObject>
#include <memory>
#include <string>

#include "health/MetricsConnection.h"
#include "shell/ConnectionPump.h"

class Manager;
class FleetHealth;

class MetricsServer : public QObject {
public:
    static constexpr size_t MAX_CONNECTIONS = 16;
    MetricsServer(Manager& core, FleetHealth& health, Clock& clock, QObject* parent = nullptr);
    ~MetricsServer() override;
    // See parseListenAddress; false with `error` when it cannot listen there.
    bool listen(const std::string& where, std::string& error);
    // Where it listens (the port chosen when 0 was asked); no port when it does not.
    const VDIPAddress& address() const { return at_; }

private:
    std::unique_ptr<MetricsText> snapshot();

    Manager& core_;
    FleetHealth& health_;
    Clock& clock_;
    int fd_ = -1;
    VDIPAddress at_;
    std::unique_ptr<ConnectionPump<MetricsConnection>> pump_;
};

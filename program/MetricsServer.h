#pragma once
// The metrics endpoint (`--metrics [ADDRESS:]PORT`) on the event loop: each
// scraper's connection is read and answered as its socket becomes ready,
// with a deadline for the request and one for the answer, at most 16 at once.
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <map>
#include <memory>
#include <string>

#include "health/MetricsConnection.h"

class Manager;
class FleetHealth;

class MetricsServer : public QObject {
public:
    static constexpr size_t MAX_CONNECTIONS = 16;
    MetricsServer(Manager& core, FleetHealth& health, QObject* parent = nullptr);
    ~MetricsServer() override;
    // "PORT" (on 127.0.0.1) or "ADDRESS:PORT"; false with `error` when it cannot listen there.
    bool listen(const std::string& where, std::string& error);

private:
    struct Client {
        MetricsConnection conn;
        QSocketNotifier readable, writable;
        Client(int fd, MetricsConnection::Snapshot s, uint64_t now);
    };
    void acceptAll();
    void settle(int fd);
    bool makeRoom();  // false: every slot is answering
    std::unique_ptr<MetricsText> snapshot();

    Manager& core_;
    FleetHealth& health_;
    int fd_ = -1;
    std::unique_ptr<QSocketNotifier> listener_;
    QTimer sweeper_;
    std::map<int, std::unique_ptr<Client>> clients_;
    std::vector<std::unique_ptr<Client>> gone_;
};

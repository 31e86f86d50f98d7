/*
 * Answers control requests on the single-instance socket inside the Qt event loop. The notifier
 * calls serve, which takes each pending connection, checks in turn permission, length and
 * completeness, treats an empty request as a second start, and passes any other request to
 * Control::run. The reply is encoded, sent and the connection closed.
 */
#include "program/ControlServer.h"

#include <sys/socket.h>
#include <unistd.h>

#include "ui/Widgets.h"

bool pumpEvents() {
    pumpEvents50ms();
    return true;
}

ControlServer::ControlServer(SingleInstance& instance, Control& control, std::function<void()> onWake,
                             std::function<void()> afterCommand, QObject* parent)
    : QObject(parent),
      instance_(instance),
      control_(control),
      onWake_(std::move(onWake)),
      afterCommand_(std::move(afterCommand)),
      notifier_(instance.fd(), QSocketNotifier::Read) {
    connect(&notifier_, &QSocketNotifier::activated, this, [this] { serve(); });
}

void ControlServer::serve() {
    // A command that waits for a DTU lets events run: the next request
    // waits until this one is answered.
    notifier_.setEnabled(false);
    std::string request;
    bool allowed = false, whole = false;
    // A negative descriptor means no request is waiting; close(c) runs after each answer.
    for (int c; (c = instance_.takeRequest(request, allowed, whole)) >= 0; close(c)) {
        ControlReply reply;
        if (!allowed) {
            reply.status = 77;
            reply.err = "vsp-manager: only the manager's own user (or root) may control it\n";
        } else if (request.size() > SingleInstance::MAX_REQUEST) {
            reply.status = 2;
            reply.err = "vsp-manager: the command is too long\n";
        } else if (!whole) {
            reply.status = 2;
            reply.err = "vsp-manager: the command did not arrive whole within a second\n";
        } else if (request.empty()) {
            // A second start: raise the window, and say whether there is one.
            if (onWake_) onWake_();
            reply.out = onWake_ ? "window\n" : "no window\n";
        } else {
            reply = control_.run(decodeRequest(request));
            if (afterCommand_) afterCommand_();
        }
        const std::string bytes = encodeReply(reply);
        // MSG_NOSIGNAL: a client that has already gone away raises no SIGPIPE.
        send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    notifier_.setEnabled(true);
}

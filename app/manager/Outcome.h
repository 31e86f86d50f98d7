#pragma once
// How an operation of the manager ended and what the user is told of it.
// The core only reports; the window shows the notes as message boxes, the
// headless program logs them and the shell prints them and takes its exit
// status from the kind.
#include <string>
#include <vector>

#include "app/manager/Messages.h"
#include "app/registry/Registry.h"
#include "net/SysError.h"

// From best to worst: an outcome's kind is the worst of its notes'.
enum class Ending { Done, Exists, Busy, Refused, Failed, Fatal };

struct Note {
    Ending kind;  // Done: a result to tell; otherwise what went wrong
    std::string text, caption;
    MsgIcon icon;
};

struct Outcome {
    Ending kind = Ending::Done;
    std::vector<Note> notes;  // in the order they are shown
    SysError cause;           // the system call that failed, where one did
    DtuId id = 0;             // Exists: the DTU that has that number

    Outcome() = default;
    explicit Outcome(Ending k) : kind(k) {}  // nothing to tell

    static Outcome exists(DtuId dtu) {
        Outcome o;
        o.kind = Ending::Exists;
        o.id = dtu;
        return o;
    }
    static Outcome refused(const std::string& text) { return Outcome{}.add(Ending::Refused, text, "Error", MsgIcon::None); }
    Outcome& add(Ending k, const std::string& text, const std::string& caption, MsgIcon icon) {
        notes.push_back({k, text, caption, icon});
        if (k > kind) kind = k;
        return *this;
    }
    // The notes of a step that came after, in their order.
    Outcome& then(const Outcome& o) {
        notes.insert(notes.end(), o.notes.begin(), o.notes.end());
        if (o.kind > kind) kind = o.kind;
        if (!cause) cause = o.cause;
        if (!id) id = o.id;
        return *this;
    }
    bool ok() const { return kind == Ending::Done || kind == Ending::Exists; }
};

// Shows every note with an "Ok" button, in order.
inline void tell(MessageSink& to, const Outcome& o) {
    for (const Note& n : o.notes) to.show(n.text, n.caption, n.icon, MsgButtons::Ok);
}

/*
 * Builds a Row's cell texts, caption first, and compares only the facts those cells show.
 */
#include "ui/RowCells.h"

RowCells rowCells(const Row& r) {
    return {r.caption,
            r.shown.on ? "\xE2\x88\x9A" : "\xC3\x97",  // √ or ×
            r.shown.addr.ToText(),
            logonText(r.shown.logon),
            std::to_string(r.shown.tx),
            std::to_string(r.shown.rx),
            r.leds,
            r.comment};
}

bool sameCells(const Row& a, const Row& b) {
    return a.shown == b.shown && a.caption == b.caption && a.leds == b.leds && a.comment == b.comment;
}

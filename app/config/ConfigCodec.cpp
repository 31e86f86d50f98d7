/*
 * Reads and edits the Config.xml document through pugixml. readSys and readPorts check what
 * start-up needs and hand back an error text or per-port and per-DTU verdicts, leaving the
 * reaction to the caller. The set, add, remove and change functions edit Sys, CommPort and DTU
 * elements located through portNode and dtuNode, which take the first match. makeStorable,
 * isStorable and storableText keep names and text to characters that can be written back, and
 * strToIntDef parses every numeric attribute.
 */
#include "app/config/ConfigCodec.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "app/rules/LedNums.h"
#include "app/rules/TextRules.h"

namespace config {

// Read back, this gives UDP 21012, TCP 0 (the empty value counts as unused) and mode 0, with empty
// credentials.
const char DEFAULT_DOCUMENT[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
    "<VSPConfig>\r\n"
    "<Sys udpport=\"21012\" tcpport=\"\" mode=\"0\" usr=\"\" pwd=\"\" />\r\n"
    "</VSPConfig>";

namespace {
constexpr const char* SYS = "Sys";
constexpr const char* PORT = "CommPort";
constexpr const char* DTU = "DTU";

const char* const VALUE_ERROR = "Config.xml value error, please check!";

// Whitespace text between elements: not a child of its own.
bool isBlank(pugi::xml_node n) {
    // Only text made of spaces, tabs, CR and LF counts, so indentation is skipped while any other
    // text under a port becomes a NotDtu entry.
    if (n.type() != pugi::node_pcdata) return false;
    for (const char* p = n.value(); *p; ++p)
        if (!std::strchr(" \t\r\n", *p)) return false;
    return true;
}

// Port rule of udpport and tcpport: negative or not a number means 0.
bool readPortAttr(pugi::xml_node sys, const char* name, uint16_t& field) {
    // Example: a missing, empty or non-numeric value gives -1, and -5 stays -5; both are stored as
    // 0 (unused). An explicit 0, or 70000, is refused.
    int v = strToIntDef(sys.attribute(name).value(), -1);
    if (v == 0 || v > 65535) return false;
    field = static_cast<uint16_t>(v < 0 ? 0 : v);
    return true;
}

// Sets an attribute, adding it when a hand-written file lacks it.
void set(pugi::xml_node n, const char* name, const char* value) {
    pugi::xml_attribute a = n.attribute(name);
    if (!a) a = n.append_attribute(name);
    a.set_value(value);
}

// Only the exact text 1 is on; true, yes or a padded 1 are off.
bool flag(pugi::xml_node n, const char* name) { return std::strcmp(n.attribute(name).value(), "1") == 0; }

// -1 for a missing or non-numeric value, which fails every range check that follows.
int number(pugi::xml_node n, const char* name) { return strToIntDef(n.attribute(name).value(), -1); }

// The first CommPort with that number, or a null node when none matches.
pugi::xml_node portNode(pugi::xml_node root, int port) {
    for (pugi::xml_node p : root.children(PORT))
        if (number(p, "port") == port) return p;
    return {};
}

pugi::xml_node dtuNode(pugi::xml_node port, const std::string& devNo) {
    for (pugi::xml_node d : port.children(DTU))
        if (devNo == d.attribute("id").value()) return d;
    return {};
}

}  // namespace

std::string storedLedAbove(const std::string& leds) {
    return leds.find_first_not_of("0123456789,") == std::string::npos ? ledNumAbove(leds, LED_MAX) : "";
}

namespace {
StoredDtu readDtu(pugi::xml_node child) {
    StoredDtu d;
    // Any non-DTU child (another element, a comment or non-blank text) is kept as NotDtu so the
    // loader can report it.
    if (child.type() != pugi::node_element || std::strcmp(child.name(), DTU) != 0) {
        d.kind = StoredDtu::Kind::NotDtu;
        return d;
    }
    // Without a number the DTU could match packets with an empty number.
    if (!child.attribute("id")) {
        d.kind = StoredDtu::Kind::NoNumber;
        return d;
    }
    // An empty id attribute passes the check above. Missing ip, devids and cmt read as empty text,
    // and a missing sel reads as not selected.
    d.spec = {child.attribute("id").value(), child.attribute("ip").value(), child.attribute("devids").value(),
              child.attribute("cmt").value(), flag(child, "sel")};
    // Other characters leave the list empty, as ever; a number too big for
    // an LED is ignored (the loader warns), never wrapped into another one.
    d.over = storedLedAbove(d.spec.leds);
    return d;
}
}  // namespace

// The checks run in order and the first failure is returned. A Sys with neither port attribute
// reads both as 0 and gets the port error before the presence check. A missing mode reads as 0 and
// is caught only by that presence check; title is optional.
const char* readSys(pugi::xml_node root, SysSpec& out) {
    pugi::xml_node sys = root.child(SYS);
    if (!sys) return VALUE_ERROR;
    if (!readPortAttr(sys, "udpport", out.udpPort)) return "Config.xml udpport value error, please check!";
    if (!readPortAttr(sys, "tcpport", out.tcpPort)) return "Config.xml tcpport value error, please check!";
    if (out.udpPort == 0 && out.tcpPort == 0) return "Config.xml port value error, please check!";
    int mode = strToIntDef(sys.attribute("mode").value(), 0);
    if (mode < 0 || mode > NET_MODE_LAST) return VALUE_ERROR;
    for (const char* a : {"udpport", "tcpport", "mode", "usr", "pwd"})
        if (!sys.attribute(a)) return VALUE_ERROR;
    out.mode = static_cast<NetMode>(mode);
    out.user = sys.attribute("usr").value();
    out.password = sys.attribute("pwd").value();
    out.title = sys.attribute("title").value();
    return nullptr;
}

std::vector<StoredPort> readPorts(pugi::xml_node root) {
    std::vector<StoredPort> ports;
    // Elements other than CommPort are skipped silently. The port number is kept even in an
    // invalid entry, and DTU children are gathered whether or not the port is valid.
    for (pugi::xml_node port : root.children()) {
        if (port.type() != pugi::node_element || std::strcmp(port.name(), PORT) != 0) continue;
        StoredPort p;
        const int n = number(port, "port"), net = number(port, "netproto"), app = number(port, "appproto"),
                  ser = number(port, "serproto");
        // Port 255 would be past the port table: refused like any bad value.
        p.valid = n >= 1 && n <= 254 && net >= 0 && net <= static_cast<int>(NET_PROTO_LAST) && app >= 0 &&
                  app <= static_cast<int>(APP_PROTO_LAST) && ser >= 0 && ser <= static_cast<int>(SER_PROTO_LAST);
        p.spec.port = n;
        if (p.valid)
            p.spec = {n, static_cast<NetProto>(net), static_cast<AppProto>(app), static_cast<SerProto>(ser),
                      flag(port, "linegap"), flag(port, "modbus")};
        for (pugi::xml_node child : port.children())
            if (!isBlank(child)) p.dtus.push_back(readDtu(child));
        ports.push_back(std::move(p));
    }
    return ports;
}

// Empty text reads back through readPortAttr as 0, so the value round-trips.
void setLocalPort(pugi::xml_node root, bool udp, uint16_t port) {
    // An unused port is written empty, as the default file has it.
    set(root.child(SYS), udp ? "udpport" : "tcpport", port ? std::to_string(port).c_str() : "");
}

void setMode(pugi::xml_node root, NetMode mode) {
    set(root.child(SYS), "mode", std::to_string(static_cast<int>(mode)).c_str());
}

void setUser(pugi::xml_node root, const std::string& user) { set(root.child(SYS), "usr", user.c_str()); }

void setPassword(pugi::xml_node root, const std::string& password) {
    set(root.child(SYS), "pwd", password.c_str());
}

bool hasPort(pugi::xml_node root, int port) { return bool(portNode(root, port)); }

// Appends without checking hasPort; with two elements of one number, every lookup here finds the
// first.
void addPort(pugi::xml_node root, int port) {
    pugi::xml_node p = root.append_child(PORT);
    p.append_attribute("port").set_value(port);
    p.append_attribute("netproto").set_value(static_cast<unsigned>(NetProto::Socket));
    p.append_attribute("appproto").set_value(static_cast<unsigned>(AppProto::LinkHeader));
    p.append_attribute("serproto").set_value(static_cast<unsigned>(SerProto::Unknow));
    p.append_attribute("cmt").set_value("");
}

void removePort(pugi::xml_node root, int port) { root.remove_child(portNode(root, port)); }

void setSerProto(pugi::xml_node root, int port, SerProto proto) {
    set(portNode(root, port), "serproto", std::to_string(static_cast<unsigned>(proto)).c_str());
}

void setNetProto(pugi::xml_node root, int port, NetProto proto) {
    set(portNode(root, port), "netproto", std::to_string(static_cast<unsigned>(proto)).c_str());
}

void setAppProto(pugi::xml_node root, int port, AppProto proto) {
    set(portNode(root, port), "appproto", std::to_string(static_cast<unsigned>(proto)).c_str());
}

namespace {
// Off is the attribute's absence: the file reads as before it existed.
void setFlag(pugi::xml_node root, int port, const char* name, bool on) {
    pugi::xml_node p = portNode(root, port);
    if (on)
        set(p, name, "1");
    else
        p.remove_attribute(name);
}
}  // namespace

void setLineGap(pugi::xml_node root, int port, bool on) { setFlag(root, port, "linegap", on); }

void setModbus(pugi::xml_node root, int port, bool on) { setFlag(root, port, "modbus", on); }

// Appends without checking for an existing id. sel is written as 1 or 0, the only form flag reads
// as on.
void addDtu(pugi::xml_node root, int port, const DtuSpec& dtu) {
    pugi::xml_node d = portNode(root, port).append_child(DTU);
    d.append_attribute("id").set_value(dtu.devNo.c_str());
    d.append_attribute("ip").set_value(dtu.addr.c_str());
    d.append_attribute("cmt").set_value(dtu.comment.c_str());
    d.append_attribute("devids").set_value(dtu.leds.c_str());
    d.append_attribute("sel").set_value(dtu.selected ? "1" : "0");
}

void removeDtu(pugi::xml_node root, int port, const std::string& devNo) {
    pugi::xml_node p = portNode(root, port);
    p.remove_child(dtuNode(p, devNo));
}

// Only the engaged optionals are written. The element is found by the old number, so a rename
// changes id in place.
void changeDtu(pugi::xml_node root, int port, const std::string& devNo, const DtuChange& c) {
    pugi::xml_node d = dtuNode(portNode(root, port), devNo);
    if (c.devNo) set(d, "id", c.devNo->c_str());
    if (c.leds) set(d, "devids", c.leds->c_str());
    if (c.comment) set(d, "cmt", c.comment->c_str());
}

// Empty when the port, the DTU or its devids attribute is missing.
std::string storedLeds(pugi::xml_node root, int port, const std::string& devNo) {
    return dtuNode(portNode(root, port), devNo).attribute("devids").value();
}

// The callback gets the port number and id of each DTU element and returns nothing to leave it
// untouched. Ports outside 1 to 254 are skipped.
void storeSelection(pugi::xml_node root, const std::function<std::optional<bool>(int, const char*)>& selected) {
    for (pugi::xml_node port : root.children(PORT)) {
        const int n = number(port, "port");
        if (n < 1 || n > 254) continue;
        for (pugi::xml_node d : port.children(DTU))
            if (std::optional<bool> on = selected(n, d.attribute("id").value())) set(d, "sel", *on ? "1" : "0");
    }
}

void declareUtf8(pugi::xml_document& doc) {
    pugi::xml_node decl = doc.first_child();
    // A document without a leading declaration is left as it is.
    if (decl.type() == pugi::node_declaration) set(decl, "encoding", "utf-8");
}

bool isStorable(pugi::xml_node node) {
    // Recursive: a node is storable only when its name, its value, every attribute and every
    // descendant pass the text check.
    if (!isStorable(node.name()) || !isStorable(node.value())) return false;
    for (pugi::xml_attribute a : node.attributes())
        if (!isStorable(a.name()) || !isStorable(a.value())) return false;
    for (pugi::xml_node child : node.children())
        if (!isStorable(child)) return false;
    return true;
}

std::string storableText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    // xmlCharLength gives the byte length of an acceptable character at i, or 0. Each rejected
    // byte alone becomes the three-byte replacement, so two bad bytes grow to six.
    for (size_t i = 0; i < text.size();) {
        if (const size_t len = xmlCharLength(p + i, text.size() - i)) {
            out.append(text.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

void makeStorable(pugi::xml_node node) {
    // Names too: a hand-written file may hold anything pugixml lets through.
    const auto fix = [&](const char* text, const auto& set) {
        // Text is rewritten only when it fails isStorable, so storable text keeps its exact bytes.
        if (!isStorable(text)) set(storableText(text).c_str());
    };
    fix(node.name(), [&](const char* t) { node.set_name(t); });
    fix(node.value(), [&](const char* t) { node.set_value(t); });
    for (pugi::xml_attribute a : node.attributes()) {
        fix(a.name(), [&](const char* t) { a.set_name(t); });
        fix(a.value(), [&](const char* t) { a.set_value(t); });
    }
    for (pugi::xml_node child : node.children()) makeStorable(child);
}

}  // namespace config

int strToIntDef(const char* text, int def) {
    const char* p = text;
    while (*p == ' ' || *p == '\t') ++p;
    if (!*p) return def;
    // Leading spaces and tabs are skipped, but the rest must be one whole base-10 number. " 42"
    // gives 42, while "42 ", "4x", an empty text and values beyond int give def.
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(p, &end, 10);
    if (end == p || *end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX) return def;
    if (*p == ' ' || *p == '\t') return def;
    return static_cast<int>(v);
}

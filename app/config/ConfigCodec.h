#pragma once
// Config.xml as typed data: every element and attribute name, and the ranges
// start-up accepts, live here. Reads give specs (or the loader's message);
// writes change the document in place, keeping what a hand-edited file holds
// beyond them.
#include <pugixml.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/rules/TextRules.h"
#include "link/NetMode.h"
#include "vsp/PortProtocols.h"

namespace config {

// What a fresh installation starts with.
extern const char DEFAULT_DOCUMENT[];

struct SysSpec {
    uint16_t udpPort = 0, tcpPort = 0;  // 0: not used
    NetMode mode = NetMode::Direct;
    std::string user, password;
    std::string title;  // empty: the built-in caption
};

struct PortSpec {
    int port = 0;  // the COM number, 1..254
    NetProto net = NetProto::Socket;
    AppProto app = AppProto::LinkHeader;
    SerProto ser = SerProto::Unknow;
    bool lineGap = false;
    bool modbus = false;  // Modbus RTU requests cut and routed by unit id
};

struct DtuSpec {
    std::string devNo, addr, leds, comment;
    bool selected = false;
};

// One child of a port element, as start-up takes it.
struct StoredDtu {
    enum class Kind { Dtu, NotDtu, NoNumber } kind = Kind::Dtu;
    DtuSpec spec;
    // A number of its LED list above 255, as written; empty when none.
    std::string over;
};
// The first number above 255 of a stored LED list; "" when none (or the
// text is no list, which leaves the list empty).
std::string storedLedAbove(const std::string& leds);

struct StoredPort {
    bool valid = false;  // a number or protocol out of range
    PortSpec spec;
    std::vector<StoredDtu> dtus;
};

// Null when the Sys element is sound; otherwise the loader's message.
const char* readSys(pugi::xml_node root, SysSpec& out);
// The port elements in document order, each with its children.
std::vector<StoredPort> readPorts(pugi::xml_node root);

// --- Sys
void setLocalPort(pugi::xml_node root, bool udp, uint16_t port);
void setMode(pugi::xml_node root, NetMode mode);
void setUser(pugi::xml_node root, const std::string& user);
void setPassword(pugi::xml_node root, const std::string& password);

// --- ports and DTUs; a port is its first element with that number
bool hasPort(pugi::xml_node root, int port);
// A new port element with the defaults of a port made by hand.
void addPort(pugi::xml_node root, int port);
void removePort(pugi::xml_node root, int port);
void setSerProto(pugi::xml_node root, int port, SerProto proto);
void setNetProto(pugi::xml_node root, int port, NetProto proto);
void setAppProto(pugi::xml_node root, int port, AppProto proto);
void setLineGap(pugi::xml_node root, int port, bool on);
void setModbus(pugi::xml_node root, int port, bool on);
void addDtu(pugi::xml_node root, int port, const DtuSpec& dtu);
void removeDtu(pugi::xml_node root, int port, const std::string& devNo);

struct DtuChange {
    std::optional<std::string> devNo, leds, comment;
};
void changeDtu(pugi::xml_node root, int port, const std::string& devNo, const DtuChange& c);
// The LED list as stored for that DTU ("" without one).
std::string storedLeds(pugi::xml_node root, int port, const std::string& devNo);
// Each stored DTU's selection from `selected(port, devNo)`; nullopt leaves it.
void storeSelection(pugi::xml_node root, const std::function<std::optional<bool>(int, const char*)>& selected);

// The encoding the saved file is written in.
void declareUtf8(pugi::xml_document& doc);
// Text as XML 1.0 can hold it: invalid UTF-8 and the characters XML forbids
// (control characters but tab and line breaks) become U+FFFD.
std::string storableText(std::string_view text);
using ::isStorable;
bool isStorable(pugi::xml_node node);  // every name, value and attribute of the tree
// Makes every name, value and attribute of the tree storable.
void makeStorable(pugi::xml_node node);

}  // namespace config

// Decimal conversion with a default, as the loader reads numbers.
int strToIntDef(const char* text, int def);

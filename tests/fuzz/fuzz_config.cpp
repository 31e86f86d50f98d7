// The Config.xml loader: whatever loads, saves, and loads again to the very
// same bytes; every saved file is one a strict XML reader takes; start-up's
// checks accept only settings in range.
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "app/config/ConfigCodec.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/StrictXml.h"
#include "support/TestSupport.h"

namespace {
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
// What the writers store is saved as a file a strict reader takes, and
// reads back the same whenever XML can hold its text.
void writtenReadsBack(const uint8_t* data, size_t size) {
    std::vector<std::string> parts(4);
    size_t at = 0;
    for (size_t i = 0; i < size && at < parts.size(); ++i) {
        if (data[i] == 0) ++at;
        else parts[at] += static_cast<char>(data[i]);
    }
    const int port = 1 + (size ? data[0] : 0) % 254;
    const config::DtuSpec dtu{parts[0], parts[1], parts[2], parts[3], size % 2 == 1};
    static TempDir dir;
    dir.write("Written.xml", config::DEFAULT_DOCUMENT);
    {
        ConfigStore store(dir.file("Written.xml"));
        FUZZ_CHECK(store.load() == LoadResult::Loaded);
        config::addPort(store.root(), port);
        config::addDtu(store.root(), port, dtu);
        FUZZ_CHECK(store.save());
    }
    FUZZ_CHECK(strictXml(readAll(dir.file("Written.xml"))));
    ConfigStore again(dir.file("Written.xml"));
    FUZZ_CHECK(again.load() == LoadResult::Loaded);
    const std::vector<config::StoredPort> ports = config::readPorts(again.root());
    FUZZ_CHECK(ports.size() == 1 && ports[0].valid && ports[0].spec.port == port && ports[0].dtus.size() == 1);
    const config::DtuSpec& back = ports[0].dtus[0].spec;
    FUZZ_CHECK(back.selected == dtu.selected);
    if (xmlText(dtu.devNo)) FUZZ_CHECK(back.devNo == dtu.devNo);
    if (xmlText(dtu.addr)) FUZZ_CHECK(back.addr == dtu.addr);
    if (xmlText(dtu.leds)) FUZZ_CHECK(back.leds == dtu.leds);
    if (xmlText(dtu.comment)) FUZZ_CHECK(back.comment == dtu.comment);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    writtenReadsBack(data, size);
    static TempDir dir;
    const std::string file = dir.file("Config.xml");
    dir.write("Config.xml", std::string(reinterpret_cast<const char*>(data), size));
    {
        ConfigStore first(file);
        if (first.load() != LoadResult::Loaded) return 0;
        FUZZ_CHECK(first.save());
    }
    const std::string saved = readAll(file);
    FUZZ_CHECK(strictXml(saved));
    {
        ConfigStore second(file);
        FUZZ_CHECK(second.load() == LoadResult::Loaded);
        FUZZ_CHECK(second.save());
    }
    FUZZ_CHECK(readAll(file) == saved);  // load -> save is a fixed point after one round

    CoreFixture f;  // start-up's reading, with ports in memory
    f.dir.write("Config.xml", saved);
    if (f.core->loadConfig() != LoadResult::Loaded) return 0;
    if (!f.core->readSettings()) return 0;
    const Uplink& net = ManagerProbe(*f.core).net();
    FUZZ_CHECK(net.udpPort != 0 || net.tcpPort != 0);
    const int mode = static_cast<int>(net.mode());
    FUZZ_CHECK(mode >= 0 && mode <= NET_MODE_LAST);
    f.core->readPorts();
    for (const Row* r : f.rows()) FUZZ_CHECK(r->caption.size() <= DEVNO_MAX && r->groupId >= 1 && r->groupId <= 254);
    return 0;
}

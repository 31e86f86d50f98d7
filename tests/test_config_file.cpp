// Config.xml as a file on disk: what may stand at its name, and how a save
// keeps a link, the file's mode and owner, and works in a folder we may not write.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>

#include "support/Stderr.h"
#include "support/TestSupport.h"

namespace {
const std::string CONFIG = sysLine(DIRECT_SYS) + "</VSPConfig>";
const uid_t NOBODY = 65534;

struct stat statOf(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st;
}

std::string octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
    return text;
}

// Loads, changes the user name and saves, as the file's own program would.
bool changeAndSave(const std::string& file, const char* user) {
    ConfigStore store(file);
    if (store.load() != LoadResult::Loaded) return false;
    config::setUser(store.root(), user);
    return store.save();
}

// Runs `body` in a child as user `nobody` (when we are root, who may write
// anywhere); its result is the child's exit status.
bool asNobody(const std::function<bool()>& body) {
    pid_t pid = fork();
    if (pid == 0) {
        if (geteuid() == 0 && (setgid(NOBODY) != 0 || setuid(NOBODY) != 0)) _exit(2);
        _exit(body() ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
}  // namespace

// Whatever stands at the name but a regular file (or a link to one) is refused
// with the load message, and nothing blocks on it.
TEST(ConfigFile, AnythingButARegularFileIsRefused) {
    using Make = std::function<void(const TempDir&)>;
    const std::vector<std::pair<const char*, Make>> cases = {
        {"directory", [](const TempDir& d) { std::filesystem::create_directory(d.file("Config.xml")); }},
        {"link to a directory", [](const TempDir& d) { std::filesystem::create_directory_symlink(d.path, d.file("Config.xml")); }},
        {"FIFO", [](const TempDir& d) { ASSERT_EQ(mkfifo(d.file("Config.xml").c_str(), 0644), 0); }},
        {"link to a device", [](const TempDir& d) { std::filesystem::create_symlink("/dev/zero", d.file("Config.xml")); }},
    };
    for (const auto& [what, make] : cases) {
        CoreFixture f;
        make(f.dir);
        testing::internal::CaptureStderr();
        EXPECT_EQ(f.core->loadConfig(), LoadResult::CannotParse) << what;
        const std::string said = capturedStderr();
        EXPECT_EQ(said.rfind(f.dir.file("Config.xml"), 0), 0u) << what << said;
        EXPECT_NE(said.find(": open: "), std::string::npos) << what << said;
        EXPECT_EQ(f.msgs.texts(), std::vector<std::string>{"Can't load config.xml, please check!"}) << what;
        EXPECT_TRUE(f.core->view().endRequested) << what;
    }
}

// A link to a file that is not there (a volume not mounted yet) stops
// start-up with the load message and its target named; the link stays a link.
TEST(ConfigFile, ADanglingLinkStopsStartUpAndStays) {
    CoreFixture f;
    const std::string target = f.dir.file("not-mounted/Config.xml");
    ASSERT_EQ(symlink(target.c_str(), f.dir.file("Config.xml").c_str()), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(f.core->loadConfig(), LoadResult::CannotParse);
    EXPECT_EQ(capturedStderr(),
              f.dir.file("Config.xml") + " (a link to " + target + "): stat: No such file or directory\n");
    EXPECT_EQ(f.msgs.texts(), std::vector<std::string>{"Can't load config.xml, please check!"});
    EXPECT_TRUE(f.core->view().endRequested);
    EXPECT_TRUE(std::filesystem::is_symlink(f.dir.file("Config.xml")));
    EXPECT_FALSE(std::filesystem::exists(target));
}

TEST(ConfigFile, SaveGoesThroughALinkAndKeepsModeAndOwner) {
    TempDir dir;
    std::filesystem::create_directory(dir.file("real"));
    dir.write("real/Config.xml", CONFIG);
    chmod(dir.file("real/Config.xml").c_str(), 0640);
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(dir.file("real/Config.xml").c_str(), 1234, 4321), 0);
    }
    ASSERT_EQ(symlink("real/Config.xml", dir.file("Config.xml").c_str()), 0);
    ASSERT_TRUE(changeAndSave(dir.file("Config.xml"), "linked"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("Config.xml")));
    EXPECT_NE(dir.read("real/Config.xml").find("usr=\"linked\""), std::string::npos);
    const struct stat st = statOf(dir.file("real/Config.xml"));
    EXPECT_EQ(st.st_mode & 07777, 0600u);  // the owner's bits kept, the rest taken
    if (root) {
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 4321u);
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("real/Config.xml.tmp")));
}

// Where no new file can be made beside it, or its owner could not be kept,
// the file is written in place and keeps its owner.
TEST(ConfigFile, FileWrittenInPlaceWhereNoNewFileWillDo) {
    struct Case {
        const char* what;
        mode_t folderMode;
        uid_t fileOwner;  // nobody, or root where nobody may not give the file away
    };
    for (const Case& c : {Case{"read-only folder", 0555, NOBODY}, Case{"file of another owner", 0777, 0}}) {
        if (c.fileOwner == 0 && geteuid() != 0) continue;  // needs a second user
        TempDir dir;
        dir.write("Config.xml", CONFIG);
        chmod(dir.file("Config.xml").c_str(), 0666);
        if (geteuid() == 0) {
            ASSERT_EQ(chown(dir.path.c_str(), NOBODY, NOBODY), 0);
            ASSERT_EQ(chown(dir.file("Config.xml").c_str(), c.fileOwner, c.fileOwner), 0);
        }
        chmod(dir.path.c_str(), c.folderMode);
        const ino_t inode = statOf(dir.file("Config.xml")).st_ino;
        EXPECT_TRUE(asNobody([&] { return changeAndSave(dir.file("Config.xml"), "in-place"); })) << c.what;
        chmod(dir.path.c_str(), 0755);
        EXPECT_NE(dir.read("Config.xml").find("usr=\"in-place\""), std::string::npos) << c.what;
        EXPECT_EQ(statOf(dir.file("Config.xml")).st_ino, inode) << c.what;
        if (geteuid() == 0) {
            EXPECT_EQ(statOf(dir.file("Config.xml")).st_uid, c.fileOwner) << c.what;
        }
        EXPECT_FALSE(std::filesystem::exists(dir.file("Config.xml.tmp"))) << c.what;
    }
}

// In place, a save that finds no room (here a size limit, as a full disk
// or a quota) fails before a byte of the old file is overwritten.
TEST(ConfigFile, AnInPlaceSaveWithoutRoomKeepsTheOldFile) {
    if (geteuid() != 0) GTEST_SKIP() << "needs a second user";
    struct Case {
        const char* what;
        mode_t folderMode;
        uid_t fileOwner;
    };
    for (const Case& c : {Case{"read-only folder", 0555, NOBODY}, Case{"file of another owner", 0777, 0}}) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        dir.write("Config.xml", CONFIG);
        ASSERT_EQ(chmod(dir.file("Config.xml").c_str(), 0666), 0);
        ASSERT_EQ(chown(dir.path.c_str(), NOBODY, NOBODY), 0);
        ASSERT_EQ(chown(dir.file("Config.xml").c_str(), c.fileOwner, c.fileOwner), 0);
        ASSERT_EQ(chmod(dir.path.c_str(), c.folderMode), 0);
        EXPECT_FALSE(asNobody([&] {
            signal(SIGXFSZ, SIG_IGN);
            const struct rlimit limit {CONFIG.size() + 8, RLIM_INFINITY};
            return setrlimit(RLIMIT_FSIZE, &limit) == 0 && changeAndSave(dir.file("Config.xml"), "a-long-user-name");
        }));
        chmod(dir.path.c_str(), 0755);
        EXPECT_EQ(dir.read("Config.xml"), CONFIG);
        EXPECT_FALSE(std::filesystem::exists(dir.file("Config.xml.saving")));
    }
}

// A save in place that a crash cut is finished at the next start from the
// whole copy it kept beside the file; a copy of another user is ignored.
TEST(ConfigFile, ASaveInPlaceCutByACrashIsFinishedAtStart) {
    const std::string saved = sysLine("udpport=\"21012\" tcpport=\"\" mode=\"0\" usr=\"new\" pwd=\"\"") + "</VSPConfig>";
    for (bool ours : {true, false}) {
        if (!ours && geteuid() != 0) continue;
        SCOPED_TRACE(ours ? "our copy" : "a stranger's copy");
        TempDir dir;
        dir.write("Config.xml", ours ? saved.substr(0, 60) : CONFIG);
        dir.write("Config.xml.saving", saved);
        if (!ours) {
            ASSERT_EQ(chown(dir.file("Config.xml.saving").c_str(), NOBODY, NOBODY), 0);
        }
        ConfigStore store(dir.file("Config.xml"));
        ASSERT_EQ(store.load(), LoadResult::Loaded);
        EXPECT_EQ(dir.read("Config.xml"), ours ? saved : CONFIG);
        EXPECT_EQ(std::filesystem::exists(dir.file("Config.xml.saving")), !ours);
    }
}

TEST(ConfigFile, StaleTemporaryFileIsRemovedAtStart) {
    CoreFixture f(CONFIG);
    f.dir.write("Config.xml.tmp", "<half");
    ASSERT_TRUE(f.load());
    EXPECT_FALSE(std::filesystem::exists(f.dir.file("Config.xml.tmp")));
}

// A save keeps the file readable by a person: one element per line, in the
// line ending the file already uses, never one long line; the default file
// saved unchanged is the same bytes.
TEST(ConfigFile, SavesOneElementPerLineInTheFilesLineEnding) {
    struct Case {
        const char* name;
        std::string before;
        std::string after;  // once a DTU is added
    };
    const std::string body[] = {"<?xml version=\"1.0\" encoding=\"utf-8\"?>", "<VSPConfig>",
                                "<Sys udpport=\"21012\" tcpport=\"\" mode=\"0\" usr=\"\" pwd=\"\" />",
                                "<CommPort port=\"3\" netproto=\"0\" appproto=\"1\" serproto=\"0\" cmt=\"\">",
                                "<DTU id=\"A1\" ip=\"\" cmt=\"\" devids=\"\" sel=\"1\" />", "</CommPort>", "</VSPConfig>"};
    auto lines = [&](std::initializer_list<int> which, const char* eol) {
        std::string s;
        for (int i : which) s += (s.empty() ? "" : eol) + body[i];
        return s;
    };
    const Case cases[] = {
        {"the default file", config::DEFAULT_DOCUMENT, lines({0, 1, 2, 3, 4, 5, 6}, "\r\n")},
        {"a file with LF", lines({0, 1, 2, 6}, "\n"), lines({0, 1, 2, 3, 4, 5, 6}, "\n")},
        {"one long line", lines({0, 1, 2, 6}, ""), lines({0, 1, 2, 3, 4, 5, 6}, "\r\n")},
    };
    for (const Case& c : cases) {
        TempDir dir;
        dir.write("Config.xml", c.before);
        {
            ConfigStore store(dir.file("Config.xml"));
            ASSERT_EQ(store.load(), LoadResult::Loaded) << c.name;
            ASSERT_TRUE(store.save());
        }
        if (c.before == config::DEFAULT_DOCUMENT) {
            EXPECT_EQ(dir.read("Config.xml"), c.before) << c.name;
        }
        ConfigStore store(dir.file("Config.xml"));
        ASSERT_EQ(store.load(), LoadResult::Loaded) << c.name;
        config::addPort(store.root(), 3);
        config::addDtu(store.root(), 3, {"A1", "", "", "", true});
        ASSERT_TRUE(store.save());
        EXPECT_EQ(dir.read("Config.xml"), c.after) << c.name;
    }
}

// What XML cannot hold (a control character read from "&#1;", bytes that
// are not UTF-8) is saved as U+FFFD: the file stays one that every XML
// reader takes, and the rest of the text is kept.
TEST(ConfigFile, TextXmlCannotHoldIsSavedAsReplacementCharacters) {
    TempDir dir;
    dir.write("Config.xml", "<VSPConfig><Sys udpport=\"21012\" tcpport=\"\" mode=\"0\" usr=\"a&#1;b\" pwd=\"\" /></VSPConfig>");
    ConfigStore store(dir.file("Config.xml"));
    ASSERT_EQ(store.load(), LoadResult::Loaded);
    config::setPassword(store.root(), "p\xff" "w\tq");
    ASSERT_TRUE(store.save());
    const std::string saved = dir.read("Config.xml");
    EXPECT_NE(saved.find("usr=\"a\xEF\xBF\xBD" "b\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("p\xEF\xBF\xBDw"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("&#1;"), std::string::npos) << saved;
    EXPECT_STREQ(store.root().child("Sys").attribute("usr").value(), "a\x01" "b");  // memory keeps what was read
}

// Config.xml holds the relay's credentials, so it is its owner's alone: made
// 0600 whatever the umask, saved with the owner's bits only, and a file found
// open to others is narrowed at start with one line saying so.
TEST(ConfigFile, TheFileIsItsOwnersAlone) {
    struct Case {
        mode_t before;  // 0: no file yet
        mode_t after;
        bool said;
    };
    const Case cases[] = {{0, 0600, false}, {0644, 0600, true}, {0664, 0600, true},
                          {0600, 0600, false}, {0750, 0700, true}, {0400, 0400, false}};
    const mode_t umaskWas = umask(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before);
        TempDir dir;
        if (c.before) {
            dir.write("Config.xml", CONFIG);
            ASSERT_EQ(chmod(dir.file("Config.xml").c_str(), c.before), 0);
        }
        testing::internal::CaptureStderr();
        ConfigStore store(dir.file("Config.xml"));
        ASSERT_EQ(store.load(), LoadResult::Loaded);
        const std::string said = capturedStderr();
        EXPECT_EQ(statOf(dir.file("Config.xml")).st_mode & 07777, c.after);
        if (c.said) {
            EXPECT_EQ(said, "vsp-manager: " + dir.file("Config.xml") + " was open to other users (" + octal(c.before) +
                                "); made " + octal(c.after) + "\n");
        } else {
            EXPECT_EQ(said, "");
        }
        if (c.before == 0400) continue;  // not ours to write
        config::setUser(store.root(), "fleet");
        EXPECT_TRUE(store.save());
        EXPECT_EQ(statOf(dir.file("Config.xml")).st_mode & 07777, c.after);
    }
    umask(umaskWas);
}

// The temporary file of a save is made new: one another user put there
// first is not written to (it could be read through a second name).
TEST(ConfigFile, AStrangersTemporaryFileIsNotWrittenTo) {
    if (geteuid() != 0) GTEST_SKIP() << "needs a second user";
    TempDir dir, other;
    dir.write("Config.xml", CONFIG);
    other.write("kept", "");
    ASSERT_EQ(chown(other.file("kept").c_str(), NOBODY, NOBODY), 0);
    ASSERT_EQ(chmod(other.file("kept").c_str(), 0666), 0);
    ConfigStore store(dir.file("Config.xml"));
    ASSERT_EQ(store.load(), LoadResult::Loaded);
    ASSERT_EQ(link(other.file("kept").c_str(), dir.file("Config.xml.tmp").c_str()), 0);
    config::setUser(store.root(), "fleet");
    ASSERT_TRUE(store.save());
    EXPECT_EQ(other.read("kept"), "");
    EXPECT_NE(dir.read("Config.xml").find("usr=\"fleet\""), std::string::npos);
    EXPECT_EQ(statOf(dir.file("Config.xml")).st_uid, 0u);
}

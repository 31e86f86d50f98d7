#pragma once
// The Config.xml document: loaded once, changed in memory, and saved after
// every change without ever leaving a broken file behind. The file holds the
// relay's credentials, so it is its owner's alone (0600).
#include <pugixml.hpp>

#include <string>

#include "app/config/FileStamp.h"
#include "net/SysError.h"

enum class LoadResult {
    Loaded,
    CannotCreate,   // the default file could not be made
    CannotWrite,    // the default file could not be written
    CannotParse,    // not a regular file, not XML, or no root element
};

class ConfigStore {
public:
    explicit ConfigStore(std::string file) : file_(std::move(file)) {}

    const std::string& fileName() const { return file_; }
    // The file for a message: with the path a link names.
    std::string where() const;
    // Makes the default file when there is none, then parses.
    LoadResult load();
    bool save();
    // Someone else changed the file since our last load or save: a
    // regular file with other bytes. One that is gone, or is no file we can
    // read, is no change to take in: the save writes it again, or says why
    // it cannot.
    bool changedOnDisk();
    // The file as it is now, read without taking it in place of ours.
    struct Fresh {
        pugi::xml_document doc;
        bool crlf = true;
        FileStamp stamp;
    };
    // False when it cannot be read (lastError) or parsed.
    bool readFresh(Fresh& f);
    void adopt(Fresh& f);
    // The system call that made the last load or save fail.
    const SysError& lastError() const { return lastError_; }
    // What the last read found about the file's mode and did (narrowed to
    // its owner); empty when it was its owner's alone.
    const std::string& modeNote() const { return modeNote_; }

    pugi::xml_node root() { return doc_.document_element(); }

private:
    std::string target() const;
    bool replaceFile(const std::string& data);
    bool writeInPlace(const std::string& path, const std::string& data);
    bool writeThroughCopy(int copy, const std::string& path, const std::string& data);
    bool commitTemporary(int fd, const std::string& tmp, const std::string& to, const std::string& data);
    void restoreInterruptedSave(const std::string& path);
    bool readRegular(std::string& text, struct stat& st);
    bool parse(const std::string& text, pugi::xml_document& doc, bool& crlf);

    std::string file_;
    std::string modeNote_;
    pugi::xml_document doc_;
    bool crlf_ = true;  // the line ending the file uses (the default file's: CR LF)
    SysError lastError_;
    FileStamp stamp_;  // of the last load or save
};

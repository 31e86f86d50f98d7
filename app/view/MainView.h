#pragma once
// What the main window shows of the manager beside its rows: the caption,
// the status line, which buttons may be pressed, which timers run and
// whether the program is to end. The core sets it as its state changes and
// its operations end; the window and the headless program follow it
// through one `ViewDriver` and never write it.
#include <string>

struct MainView {
    std::string caption = "Vardo Mobile Virtual Serial Port Manager";
    std::string statusText = "Ready";
    // What the load found about Config.xml's mode (narrowed to its owner, or
    // open to others and not ours to change); empty when nothing.
    std::string fileNote;
    bool selectAllEnabled = false;   // the clicked row's port has a protocol
    bool saveSelectEnabled = false;  // the selection changed since it was saved
    bool runTimer = false;           // the once-a-second supervision tick
    bool logonTimer = false;         // the relay logon's repetition
    bool endRequested = false;       // a fault the manager cannot run on
};

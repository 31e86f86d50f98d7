/*
 * Builds the windowless manager on Config.xml in the folder, logging through log_, with a
 * ViewDriver; the destructor stops the driver before FormDestroy.
 */
#include "program/Headless.h"

HeadlessManager::HeadlessManager(const std::string& folder, Clock& clock, ManagerOptions opts) {
    opts.cfgFileName = folder + "/Config.xml";
    core_ = std::make_unique<Manager>(log_, clock, std::move(opts));
    driver_ = std::make_unique<ViewDriver>(*core_, 1);
}

HeadlessManager::~HeadlessManager() {
    driver_->stop();
    core_->FormDestroy();
}

bool HeadlessManager::FormCreate() {
    core_->FormCreate();
    if (core_->view().endRequested) return false;
    driver_->follow();
    return true;
}

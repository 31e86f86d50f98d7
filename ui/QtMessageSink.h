/*
 * A MessageSink whose show is defined elsewhere; it keeps the widget that parents its boxes, which
 * setParent can replace.
 */
#pragma once
// Message boxes on the window's thread.
#include "app/manager/Messages.h"

class QWidget;

class QtMessageSink : public MessageSink {
public:
    explicit QtMessageSink(QWidget* parent = nullptr) : parent_(parent) {}
    void setParent(QWidget* parent) { parent_ = parent; }
    MsgAnswer show(const std::string& text, const std::string& caption, MsgIcon icon, MsgButtons buttons) override;

private:
    QWidget* parent_;
};

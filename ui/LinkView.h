#pragma once
// The fleet's links in the window: every DTU with its last day (worst first,
// sortable by any column) and, for the one selected, its on-line periods
// over the last day and week and its signal strength as state reads found
// it, drawn with QPainter.
#include <QWidget>
#include <memory>
#include <vector>

#include "health/HealthCommands.h"
#include "health/LinkPeriods.h"

class QLabel;
class QTableWidget;

// A strip of time: on-line periods in green, the rest grey (red where the
// DTU was known and off line), with a tick per hour or day; RSSI points
// (0-31) drawn over it when given. Every period is at least a pixel wide
// however short, and its times are in a tooltip. Nothing is drawn before
// a DTU is shown.
class LinkTimeline : public QWidget {
public:
    static inline const QColor ON{46, 160, 67}, OFF{207, 34, 46}, UNKNOWN{200, 200, 200}, RSSI{20, 60, 160};
    explicit LinkTimeline(QWidget* parent = nullptr);
    // `knownFrom`: before it nothing is known of the DTU.
    void show(const std::vector<Period>& on, int64_t from, int64_t to, int64_t knownFrom,
              std::vector<std::pair<int64_t, int>> rssi, const QString& title);
    void clear();  // no DTU: nothing drawn
    int xOf(int64_t ms) const;  // where a time is drawn
    QRect bar() const;          // the strip itself
    // What the tooltip says at x: the period there (a short one within two
    // pixels first), with its times; empty off the strip or when nothing is shown.
    QString tipAt(int x) const;
    QSize sizeHint() const override { return {600, 64}; }

protected:
    void paintEvent(QPaintEvent*) override;
    bool event(QEvent* e) override;

private:
    struct Span {
        Period p;
        bool on;
    };
    std::vector<Span> spans() const;  // the known time, on and off, in order
    void drawSpan(QPainter& p, const Span& s) const;

    bool shown_ = false;
    std::vector<Period> on_;
    std::vector<std::pair<int64_t, int>> rssi_;
    int64_t from_ = 0, to_ = 1, knownFrom_ = 0;
    QString title_;
};

class TLinkForm : public QWidget {
public:
    explicit TLinkForm(HealthCommands& health, QWidget* parent = nullptr);
    // The list again, from the totals and the history, and the selected
    // DTU drawn anew; every few seconds while the window is shown, then
    // without waiting for the history's writer (`fresh` false).
    void refresh(bool fresh = true);
    static constexpr int REFRESH_MS = 2000;
    void showDtu(const std::string& devNo);    // selects its row and draws it
    QTableWidget* table() const { return table_; }
    LinkTimeline* day() const { return day_; }
    LinkTimeline* week() const { return week_; }
    QLabel* summary() const { return summary_; }

private:
    void draw(const std::string& devNo);
    std::string selected() const;  // the selected DTU; empty: none

    HealthCommands& health_;
    std::unique_ptr<HistoryStore> reader_;
    bool sortedOnce_ = false;
    QTableWidget* table_;
    QLabel* summary_;
    LinkTimeline *day_, *week_;
};

/*
 * Draws the link health window: a sortable table of every DTU's totals from HealthCommands, and
 * two LinkTimeline strips for the selected DTU, one for the last day and one for the last week.
 * refresh rebuilds the table from health_.stats and selects the previous DTU again by its number.
 * A selection change calls draw, which reads that DTU's last week of events from a HistoryStore
 * opened on the history path and turns them into on-line periods, RSSI points and a summary line.
 * Each LinkTimeline keeps what show gave it and works out on and off spans again on every paint
 * and tooltip, turning times into pixels with xOf. A timer repeats the refresh while the window is
 * visible.
 */
#include "ui/LinkView.h"

#include <QHeaderView>
#include <QHelpEvent>
#include <QLabel>
#include <QPainter>
#include <QTableWidget>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>

namespace {
// Every time here is in milliseconds.
constexpr int64_t HOUR = MS_PER_HOUR, DAY = 24 * HOUR, WEEK = 7 * DAY;
// Strip geometry in pixels: 8 px margins left and right and an 18 px title band above a 30 px
// strip; the 16 px added to the minimum height leaves room for the ticks and their labels below.
constexpr int LEFT = 8, RIGHT = 8, TOP = 18, HEIGHT = 30;

// A number cell that sorts as a number.
class NumberItem : public QTableWidgetItem {
public:
    // Compares the numeric key kept in Qt::UserRole rather than the text, so "COM10" sorts after
    // "COM9" and "yes"/"no" sort as 1/0.
    bool operator<(const QTableWidgetItem& o) const override {
        return data(Qt::UserRole).toLongLong() < o.data(Qt::UserRole).toLongLong();
    }
};

QTableWidgetItem* sorted(int64_t v, const QString& text) {
    auto* it = new NumberItem;
    it->setData(Qt::DisplayRole, text);
    it->setData(Qt::UserRole, static_cast<qlonglong>(v));
    return it;
}

// Whole seconds only: 3 725 000 ms gives "1 h 2 min" and 125 000 ms gives "2 min 5 s".
QString duration(int64_t ms) {
    const int64_t s = ms / 1000;
    return s >= 3600 ? QString("%1 h %2 min").arg(s / 3600).arg(s % 3600 / 60) : QString("%1 min %2 s").arg(s / 60).arg(s % 60);
}
}  // namespace

LinkTimeline::LinkTimeline(QWidget* parent) : QWidget(parent) { setMinimumSize(300, TOP + HEIGHT + 16); }

void LinkTimeline::show(const std::vector<Period>& on, int64_t from, int64_t to, int64_t knownFrom,
                        std::vector<std::pair<int64_t, int>> rssi, const QString& title) {
    shown_ = true;
    on_ = on;
    from_ = from;
    // An empty or reversed range becomes one millisecond wide, so xOf never divides by zero.
    to_ = to > from ? to : from + 1;
    knownFrom_ = knownFrom;
    rssi_ = std::move(rssi);
    title_ = title;
    update();
}

void LinkTimeline::clear() {
    // Only the flag matters for drawing: paintEvent and tipAt show nothing while it is false.
    shown_ = false;
    on_.clear();
    rssi_.clear();
    update();
}

std::vector<LinkTimeline::Span> LinkTimeline::spans() const {
    std::vector<Span> out;
    // Walks the on periods in the order given, starting where knowledge starts; each gap before a
    // period becomes an off span, and `at` only moves forward, so overlapping periods add no
    // backward gap. Example: range 0-100, knownFrom 10, on 20-30 and 50-60 give off 10-20, on
    // 20-30, off 30-50, on 50-60, off 60-100. Time before knownFrom gets no span and stays grey.
    int64_t at = std::max(from_, knownFrom_);
    for (const Period& on : on_) {
        if (on.from > at) out.push_back({{at, on.from}, false});
        out.push_back({on, true});
        at = std::max(at, on.to);
    }
    // The tail up to the end counts as off only when something is known before the end.
    if (at < to_ && knownFrom_ < to_) out.push_back({{at, to_}, false});
    return out;
}

void LinkTimeline::drawSpan(QPainter& p, const Span& s) const {
    const QRect b = bar();
    const int x0 = xOf(s.p.from), x1 = std::max(x0 + 1, xOf(s.p.to));  // a pixel at least
    p.fillRect(QRect(x0, b.top(), x1 - x0, b.height()), s.on ? ON : OFF);
}

QString LinkTimeline::tipAt(int x) const {
    const QRect b = bar();
    if (!shown_ || x < b.left() || x > b.right()) return {};
    const std::vector<Span> all = spans();
    const Span* found = nullptr;
    // A period too short to be seen is found within two pixels, off line first.
    for (const Span& s : all)
        if (!s.on && std::abs(xOf(s.p.from) - x) <= 2 && xOf(s.p.to) - xOf(s.p.from) <= 2) found = &s;
    // Otherwise the first span whose drawn pixels hold x, counting the one-pixel minimum width
    // that drawSpan uses.
    for (const Span& s : all)
        if (!found && xOf(s.p.from) <= x && x < std::max(xOf(s.p.from) + 1, xOf(s.p.to))) found = &s;
    // With nothing found, a point left of where knowledge starts lies in the grey part; anywhere
    // else gets no tooltip.
    if (!found) return x < xOf(std::max(from_, knownFrom_)) ? QString("nothing known yet") : QString();
    return QString("%1 %2 to %3 (%4)")
        .arg(found->on ? "on line" : "off line")
        .arg(QString::fromStdString(msText(found->p.from)))
        .arg(QString::fromStdString(msText(found->p.to)))
        .arg(duration(found->p.to - found->p.from));
}

bool LinkTimeline::event(QEvent* e) {
    if (e->type() != QEvent::ToolTip) return QWidget::event(e);
    auto* help = static_cast<QHelpEvent*>(e);
    const QString tip = tipAt(help->pos().x());
    if (tip.isEmpty()) QToolTip::hideText();
    else QToolTip::showText(help->globalPos(), tip, this);
    // Taking the event keeps the base class from showing a tooltip of its own; an empty text hides
    // one already shown.
    return true;
}

QRect LinkTimeline::bar() const { return {LEFT, TOP, width() - LEFT - RIGHT, HEIGHT}; }

int LinkTimeline::xOf(int64_t ms) const {
    const QRect b = bar();
    const int64_t t = std::clamp(ms, from_, to_);
    // Linear over the strip, with times outside the range pinned to its ends. Example: a day
    // starting at 0 on a 584 px strip (widget 600 px wide) puts 43 200 000 ms at 8 + 292 = 300.
    return b.left() + static_cast<int>((t - from_) * b.width() / (to_ - from_));
}

void LinkTimeline::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), palette().window());
    if (!shown_) return;
    const QRect b = bar();
    p.drawText(QRect(LEFT, 0, b.width(), TOP), Qt::AlignLeft | Qt::AlignVCenter, title_);
    // Grey goes down first, so whatever no span covers reads as nothing known.
    p.fillRect(b, UNKNOWN);
    const std::vector<Span> all = spans();
    for (const Span& s : all)
        if (s.on) drawSpan(p, s);
    // Off line last: an outage shorter than a pixel still shows.
    for (const Span& s : all)
        if (!s.on) drawSpan(p, s);
    // Ticks each hour over a day, each day over longer spans.
    const int64_t step = to_ - from_ <= 2 * DAY ? HOUR : DAY;
    p.setPen(palette().text().color());
    // The first tick is the first whole multiple of the step, counted from time 0, after from_;
    // hourly, every sixth hour gets a long tick and a label, and daily, every day does.
    for (int64_t t = (from_ / step + 1) * step; t < to_; t += step) {
        const int x = xOf(t);
        const bool major = step == HOUR ? t % (6 * HOUR) == 0 : true;
        p.drawLine(x, b.bottom() + 1, x, b.bottom() + (major ? 6 : 3));
        // The label is a five-character slice of msText, from offset 11 for hourly ticks and 5 for
        // daily ones.
        if (major) p.drawText(QRect(x - 30, b.bottom() + 4, 60, 14), Qt::AlignCenter,
                              QString::fromStdString(msText(t).substr(step == HOUR ? 11 : 5, step == HOUR ? 5 : 5)));
    }
    // Signal strength (0-31) as points over the strip.
    p.setBrush(RSSI);
    p.setPen(Qt::NoPen);
    for (const auto& [t, v] : rssi_) {
        if (t < from_ || t >= to_) continue;
        // Maps 0-31 onto the strip with 2 px to spare at each end: on the 30 px strip, 0 lands at
        // bottom - 2, 16 at bottom - 15 and 31 at bottom - 28.
        const int y = b.bottom() - std::clamp(v, 0, 31) * (b.height() - 4) / 31 - 2;
        p.drawEllipse(QPoint(xOf(t), y), 3, 3);
    }
}

TLinkForm::TLinkForm(HealthCommands& health, QWidget* parent) : QWidget(parent, Qt::Window), health_(health) {
    setWindowTitle("Link health");
    if (const std::string path = health_.historyPath(); !path.empty()) {
        // Without a usable store reader_ stays null, and draw then shows only a message.
        reader_ = std::make_unique<HistoryStore>(path, true);
        if (!reader_->ok()) reader_.reset();
    }
    auto* layout = new QVBoxLayout(this);
    table_ = new QTableWidget(0, 7, this);
    table_->setHorizontalHeaderLabels({"Device", "Port", "On line", "Off line (day)", "Reconnects (day)",
                                       "Moves (since start)", "Logons (since start)"});
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->verticalHeader()->hide();
    table_->horizontalHeader()->setStretchLastSection(true);
    summary_ = new QLabel(this);
    day_ = new LinkTimeline(this);
    week_ = new LinkTimeline(this);
    table_->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    auto* legend = new QLabel(this);
    auto swatch = [](const QColor& c, const char* mark) {
        return QString("<span style=\"color:%1\">%2</span>").arg(c.name(), mark);
    };
    legend->setText(swatch(LinkTimeline::ON, "&#9632;") + " on line &nbsp; " + swatch(LinkTimeline::OFF, "&#9632;") +
                    " off line &nbsp; " + swatch(LinkTimeline::UNKNOWN, "&#9632;") + " nothing known &nbsp; " +
                    swatch(LinkTimeline::RSSI, "&#9679;") + " signal (RSSI 0-31, as state reads found it)");
    layout->addWidget(table_, 1);
    layout->addWidget(summary_);
    layout->addWidget(legend);
    layout->addWidget(day_);
    layout->addWidget(week_);
    connect(table_, &QTableWidget::itemSelectionChanged, this, [this] {
        const std::string devNo = selected();
        if (!devNo.empty()) draw(devNo);
    });
    summary_->setText("Select a DTU to draw its link.");
    auto* timer = new QTimer(this);
    // Timer refreshes pass false and do nothing while hidden; the first refresh below passes true.
    connect(timer, &QTimer::timeout, this, [this] {
        if (isVisible()) refresh(false);
    });
    timer->start(REFRESH_MS);
    refresh();
}

std::string TLinkForm::selected() const {
    const auto rows = table_->selectionModel()->selectedRows();
    // Column 0 holds the device number, which is also how refresh finds the row again after
    // sorting.
    return rows.isEmpty() ? std::string() : table_->item(rows[0].row(), 0)->text().toStdString();
}

void TLinkForm::refresh(bool fresh) {
    const std::vector<HealthCommands::DtuStats> all = health_.stats(fresh);
    // The number is kept rather than the row, since rows are rebuilt and may sort into new places.
    const std::string keep = selected();
    const QSignalBlocker quiet(table_);  // the selection is taken over below, drawn once
    // With sorting on, each setItem could re-sort the table and move row r in the middle of the
    // loop.
    table_->setSortingEnabled(false);
    table_->setRowCount(static_cast<int>(all.size()));
    int r = 0;
    for (const HealthCommands::DtuStats& s : all) {
        table_->setItem(r, 0, new QTableWidgetItem(QString::fromStdString(s.t.devNo)));
        table_->setItem(r, 1, sorted(s.t.port, QString("COM%1").arg(s.t.port)));
        table_->setItem(r, 2, sorted(s.t.online, s.t.online ? "yes" : "no"));
        table_->setItem(r, 3, sorted(s.offlineMs, s.kept ? duration(s.offlineMs) : "-"));
        table_->setItem(r, 4, sorted(static_cast<int64_t>(s.reconnects), s.kept ? QString::number(s.reconnects) : "-"));
        table_->setItem(r, 5, sorted(static_cast<int64_t>(s.t.moves), QString::number(s.t.moves)));
        table_->setItem(r, 6, sorted(static_cast<int64_t>(s.t.logons), QString::number(s.t.logons)));
        ++r;
    }
    // Worst first (most off-line time) until a click on a heading sorts by it.
    if (!sortedOnce_) table_->horizontalHeader()->setSortIndicator(3, Qt::DescendingOrder);
    // Set only once, so later refreshes keep any sort the user picked.
    sortedOnce_ = true;
    table_->setSortingEnabled(true);
    table_->clearSelection();
    for (int row = 0; row < table_->rowCount() && !keep.empty(); ++row)
        if (table_->item(row, 0)->text().toStdString() == keep) table_->selectRow(row);
    // A DTU that has left the list clears both strips.
    if (keep.empty() || selected().empty()) {
        day_->clear();
        week_->clear();
        summary_->setText("Select a DTU to draw its link.");
    } else {
        draw(keep);
    }
}

void TLinkForm::showDtu(const std::string& devNo) {
    for (int r = 0; r < table_->rowCount(); ++r)
        if (table_->item(r, 0)->text().toStdString() == devNo) {
            // Selecting fires itemSelectionChanged, whose handler draws the DTU; a number with no
            // row is drawn directly.
            table_->selectRow(r);
            return;
        }
    draw(devNo);
}

void TLinkForm::draw(const std::string& devNo) {
    const int64_t now = health_.clock().utcMs();
    if (!reader_) {
        summary_->setText("No history is kept (the manager runs with --no-history).");
        return;
    }
    StoredEvent before;
    // `before` is handed to the store to fill along with the week's events; known and
    // onlinePeriods both read it.
    const std::vector<StoredEvent> events = reader_->events(devNo, now - WEEK, &before);
    std::vector<std::pair<int64_t, int>> rssi;
    for (const StoredEvent& e : events)
        if (e.kind == LinkEventKind::StateRead && e.value >= 0) rssi.emplace_back(e.ms, e.value);
    // Where knowledge starts. When `before` is a Moved event, nothing is known until the first
    // Online or Offline event of the week, and never earlier than `from`. With no such event it is
    // now, so the strip stays grey. Otherwise it is `from`.
    auto known = [&](int64_t from) {
        if (before.kind != LinkEventKind::Moved) return from;
        for (const StoredEvent& e : events)
            if (e.kind == LinkEventKind::Online || e.kind == LinkEventKind::Offline) return std::max(from, e.ms);
        return now;
    };
    const std::vector<Period> weekOn = onlinePeriods(before, events, now - WEEK, now);
    // The day's periods are the week's, cut at its start.
    std::vector<Period> dayOn;
    for (Period p : weekOn)
        if (p.to > now - DAY) dayOn.push_back({std::max(p.from, now - DAY), p.to});
    const int64_t dayKnown = known(now - DAY), weekKnown = known(now - WEEK);
    day_->show(dayOn, now - DAY, now, dayKnown, rssi, QString::fromStdString(devNo) + ": the last day");
    week_->show(weekOn, now - WEEK, now, weekKnown, rssi, QString::fromStdString(devNo) + ": the last week");
    const int64_t dayMs = now - dayKnown;
    const uint64_t again = reconnects(before, events, now - DAY);
    // The share covers only the known part of the day. Example: known for the whole day with 21
    // 600 000 ms on line gives 25.0 %. dayMs is 0 when known returned now.
    summary_->setText(dayMs > 0 ? QString("%1 on line %2 % of the last day, %3 %4")
                                      .arg(QString::fromStdString(devNo))
                                      .arg(100.0 * onlineMs(dayOn) / dayMs, 0, 'f', 1)
                                      .arg(again)
                                      .arg(again == 1 ? "reconnect" : "reconnects")
                                : QString::fromStdString(devNo) + ": nothing kept of the last day");
}

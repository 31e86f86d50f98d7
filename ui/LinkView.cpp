#include "ui/LinkView.h"

#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QTableWidget>
#include <QVBoxLayout>

namespace {
constexpr int64_t HOUR = MS_PER_HOUR, DAY = 24 * HOUR, WEEK = 7 * DAY;
constexpr int LEFT = 8, RIGHT = 8, TOP = 18, HEIGHT = 30;

// A number cell that sorts as a number.
class NumberItem : public QTableWidgetItem {
public:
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

QString duration(int64_t ms) {
    const int64_t s = ms / 1000;
    return s >= 3600 ? QString("%1 h %2 min").arg(s / 3600).arg(s % 3600 / 60) : QString("%1 min %2 s").arg(s / 60).arg(s % 60);
}
}  // namespace

LinkTimeline::LinkTimeline(QWidget* parent) : QWidget(parent) { setMinimumSize(300, TOP + HEIGHT + 16); }

void LinkTimeline::show(const std::vector<Period>& on, int64_t from, int64_t to, int64_t knownFrom,
                        std::vector<std::pair<int64_t, int>> rssi, const QString& title) {
    on_ = on;
    from_ = from;
    to_ = to > from ? to : from + 1;
    knownFrom_ = knownFrom;
    rssi_ = std::move(rssi);
    title_ = title;
    update();
}

QRect LinkTimeline::bar() const { return {LEFT, TOP, width() - LEFT - RIGHT, HEIGHT}; }

int LinkTimeline::xOf(int64_t ms) const {
    const QRect b = bar();
    const int64_t t = std::clamp(ms, from_, to_);
    return b.left() + static_cast<int>((t - from_) * b.width() / (to_ - from_));
}

void LinkTimeline::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), palette().window());
    const QRect b = bar();
    p.drawText(QRect(LEFT, 0, b.width(), TOP), Qt::AlignLeft | Qt::AlignVCenter, title_);
    p.fillRect(b, UNKNOWN);
    if (knownFrom_ < to_) p.fillRect(QRect(QPoint(xOf(knownFrom_), b.top()), QPoint(b.right(), b.bottom())), OFF);
    for (const Period& on : on_) p.fillRect(QRect(QPoint(xOf(on.from), b.top()), QPoint(xOf(on.to) - 1, b.bottom())), ON);
    // Ticks each hour over a day, each day over longer spans.
    const int64_t step = to_ - from_ <= 2 * DAY ? HOUR : DAY;
    p.setPen(palette().text().color());
    for (int64_t t = (from_ / step + 1) * step; t < to_; t += step) {
        const int x = xOf(t);
        const bool major = step == HOUR ? t % (6 * HOUR) == 0 : true;
        p.drawLine(x, b.bottom() + 1, x, b.bottom() + (major ? 6 : 3));
        if (major) p.drawText(QRect(x - 30, b.bottom() + 4, 60, 14), Qt::AlignCenter,
                              QString::fromStdString(msText(t).substr(step == HOUR ? 11 : 5, step == HOUR ? 5 : 5)));
    }
    // Signal strength (0-31) as points over the strip.
    p.setBrush(RSSI);
    p.setPen(Qt::NoPen);
    for (const auto& [t, v] : rssi_) {
        if (t < from_ || t >= to_) continue;
        const int y = b.bottom() - std::clamp(v, 0, 31) * (b.height() - 4) / 31 - 2;
        p.drawEllipse(QPoint(xOf(t), y), 3, 3);
    }
}

TLinkForm::TLinkForm(HealthCommands& health, QWidget* parent) : QWidget(parent, Qt::Window), health_(health) {
    setWindowTitle("Link health");
    if (const std::string path = health_.historyPath(); !path.empty()) {
        reader_ = std::make_unique<HistoryStore>(path, true);
        if (!reader_->ok()) reader_.reset();
    }
    auto* layout = new QVBoxLayout(this);
    table_ = new QTableWidget(0, 7, this);
    table_->setHorizontalHeaderLabels(
        {"Device", "Port", "On line", "Off line (day)", "Reconnects (day)", "Moves", "Logons"});
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->verticalHeader()->hide();
    table_->horizontalHeader()->setStretchLastSection(true);
    summary_ = new QLabel(this);
    day_ = new LinkTimeline(this);
    week_ = new LinkTimeline(this);
    table_->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    layout->addWidget(table_, 1);
    layout->addWidget(summary_);
    layout->addWidget(day_);
    layout->addWidget(week_);
    connect(table_, &QTableWidget::itemSelectionChanged, this, [this] {
        const auto rows = table_->selectionModel()->selectedRows();
        if (!rows.isEmpty()) draw(table_->item(rows[0].row(), 0)->text().toStdString());
    });
    refresh();
}

void TLinkForm::refresh() {
    const std::vector<HealthCommands::DtuStats> all = health_.stats();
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
    // Worst first (most off-line time); a click on a heading sorts by it.
    table_->horizontalHeader()->setSortIndicator(3, Qt::DescendingOrder);
    table_->setSortingEnabled(true);
}

void TLinkForm::showDtu(const std::string& devNo) {
    for (int r = 0; r < table_->rowCount(); ++r)
        if (table_->item(r, 0)->text().toStdString() == devNo) {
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
    const std::vector<StoredEvent> events = reader_->events(devNo, now - WEEK, &before);
    std::vector<std::pair<int64_t, int>> rssi;
    for (const StoredEvent& e : events)
        if (e.kind == LinkEventKind::StateRead && e.value >= 0) rssi.emplace_back(e.ms, e.value);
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
    summary_->setText(dayMs > 0 ? QString("%1 on line %2 % of the last day, %3 %4")
                                      .arg(QString::fromStdString(devNo))
                                      .arg(100.0 * onlineMs(dayOn) / dayMs, 0, 'f', 1)
                                      .arg(again)
                                      .arg(again == 1 ? "reconnect" : "reconnects")
                                : QString::fromStdString(devNo) + ": nothing kept of the last day");
}

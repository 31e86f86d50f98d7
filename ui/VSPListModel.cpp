/*
 * Presents the core's DTU rows as a two-level tree: one top-level item per port group, shown as
 * COM<n>, with that group's DTU rows beneath it. Top-level indexes carry GROUP_ID as internal id
 * and child indexes carry their group's position, which is how index, parent and data tell the
 * levels apart. refresh copies rows and their cell texts out of the core, then either announces
 * the changed rows or resets the model. where_ maps each DtuId to its place for indexOf. Tooltips
 * ask the core for port and drop counts when shown.
 */
#include "ui/VSPListModel.h"

#include <QFont>
#include <algorithm>
#include <iterator>

namespace {
// All ones, so it cannot equal a group's position.
constexpr quintptr GROUP_ID = ~quintptr(0);  // internal id of top-level (group) items
// Both tables have one entry per column, 0 to ColCount.
const char* const CAPTIONS[] = {"Device No.", "On", "Address", "Last Logon Time", "Tx Bytes", "Rx Bytes", "Controller", "Comment"};
const Qt::Alignment ALIGN[] = {Qt::AlignLeft, Qt::AlignHCenter, Qt::AlignHCenter, Qt::AlignHCenter,
                               Qt::AlignLeft, Qt::AlignLeft, Qt::AlignHCenter, Qt::AlignLeft};
}  // namespace

VSPListModel::VSPListModel(Manager& core, const QString& portsDir, QObject* parent)
    : QAbstractItemModel(parent), core_(core), portsDir_(portsDir) {}

QString VSPListModel::portPath(int port) const { return QStringLiteral("%1/COM%2").arg(portsDir_).arg(port); }

bool VSPListModel::refresh() {
    // One pass under the core's lock, none when nothing changed since the
    // last: when the rows are the same as last time, only the texts that
    // differ are copied and only their rows are announced; otherwise the
    // model starts afresh.
    std::vector<Group> next;
    std::vector<std::vector<uint8_t>> changed(groups_.size());
    bool same = true;
    // A false return leaves the model untouched and makes refresh return false.
    if (!core_.rowsSince(seen_, [&](const ConstRows& rows, const std::vector<int>& groups) {
        int slot[PORT_COUNT];
        std::fill(std::begin(slot), std::end(slot), -1);
        // slot maps a port to its group's position in this pass; ports with no group stay -1, and
        // their rows are skipped.
        for (size_t g = 0; g < groups.size(); ++g) slot[groups[g]] = static_cast<int>(g);
        same = groups.size() == groups_.size();
        for (size_t g = 0; same && g < groups.size(); ++g) same = groups_[g].port == groups[g];
        std::vector<size_t> at(groups.size(), 0);
        // Rows count as the same only while the groups' ports match in order and every row's seq
        // matches the item at the same place in its group; the first mismatch ends the walk.
        for (size_t i = 0; same && i < rows.size(); ++i) {
            const Row& r = *rows[i];
            if (r.groupId <= 0 || r.groupId >= PORT_COUNT || slot[r.groupId] < 0) continue;
            const size_t g = static_cast<size_t>(slot[r.groupId]);
            std::vector<Item>& items = groups_[g].items;
            if (at[g] >= items.size() || items[at[g]].id != r.seq) {
                same = false;
                break;
            }
            Item& it = items[at[g]];
            const bool cells = !sameCells(it.facts, r);
            // A change of the checked flag alone marks the row without rebuilding its texts.
            if (cells || it.facts.checked != r.checked) {
                it.facts = r;
                // The copy keeps no dtu pointer from the core's row.
                it.facts.dtu = nullptr;
                if (cells) it.text = rowCells(r);
                // Flags are sized lazily, on a group's first change.
                if (changed[g].size() < items.size()) changed[g].resize(items.size(), 0);
                changed[g][at[g]] = 1;
            }
            ++at[g];
        }
        // Fewer rows than the items held also means a new layout.
        for (size_t g = 0; same && g < at.size(); ++g) same = at[g] == groups_[g].items.size();
        if (same) return;
        next.reserve(groups.size());
        for (int g : groups) next.push_back({g, {}});
        for (const auto& r : rows) {
            if (r->groupId <= 0 || r->groupId >= PORT_COUNT || slot[r->groupId] < 0) continue;
            Item it{r->seq, *r, rowCells(*r)};
            it.facts.dtu = nullptr;
            next[static_cast<size_t>(slot[r->groupId])].items.push_back(std::move(it));
        }
    }))
        return false;
    if (!same) {
        beginResetModel();
        groups_ = std::move(next);
        // Where each row is, so that a selection of many rows is found again at once.
        where_.clear();
        for (size_t g = 0; g < groups_.size(); ++g)
            for (size_t i = 0; i < groups_[g].items.size(); ++i) where_[groups_[g].items[i].id] = {g, i};
        endResetModel();
        return true;
    }
    // Runs of changed rows, one announcement each.
    for (size_t g = 0; g < changed.size(); ++g) {
        const std::vector<uint8_t>& c = changed[g];
        QModelIndex parent = index(static_cast<int>(g), 0);
        for (size_t i = 0; i < c.size();) {
            if (!c[i]) {
                ++i;
                continue;
            }
            size_t end = i;
            while (end + 1 < c.size() && c[end + 1]) ++end;
            emit dataChanged(index(static_cast<int>(i), 0, parent), index(static_cast<int>(end), ColCount, parent));
            i = end + 1;
        }
    }
    return true;
}

DtuId VSPListModel::idAt(const QModelIndex& idx) const {
    // 0 stands for no DTU: an invalid index or a group.
    if (!idx.isValid() || idx.internalId() == GROUP_ID) return 0;
    return groups_[idx.internalId()].items[static_cast<size_t>(idx.row())].id;
}

QModelIndex VSPListModel::indexOf(DtuId id) const {
    auto it = where_.find(id);
    if (it == where_.end()) return {};
    return createIndex(static_cast<int>(it->second.second), 0, static_cast<quintptr>(it->second.first));
}

int VSPListModel::groupOf(const QModelIndex& idx) const {
    // The port for a group index, 0 for anything else.
    if (!idx.isValid() || idx.internalId() != GROUP_ID) return 0;
    return groups_[static_cast<size_t>(idx.row())].port;
}

QModelIndex VSPListModel::index(int row, int column, const QModelIndex& parent) const {
    if (row < 0 || column < 0 || column > ColCount) return {};
    if (!parent.isValid())
        return row < static_cast<int>(groups_.size()) ? createIndex(row, column, GROUP_ID) : QModelIndex();
    if (parent.internalId() != GROUP_ID) return {};
    const Group& g = groups_[static_cast<size_t>(parent.row())];
    if (row >= static_cast<int>(g.items.size())) return {};
    // A child's internal id is its group's row, which parent uses to rebuild the group's index.
    return createIndex(row, column, static_cast<quintptr>(parent.row()));
}

QModelIndex VSPListModel::parent(const QModelIndex& child) const {
    if (!child.isValid() || child.internalId() == GROUP_ID) return {};
    return createIndex(static_cast<int>(child.internalId()), 0, GROUP_ID);
}

int VSPListModel::rowCount(const QModelIndex& parent) const {
    if (!parent.isValid()) return static_cast<int>(groups_.size());
    // Only column 0 of a group has children.
    if (parent.internalId() != GROUP_ID || parent.column() != 0) return 0;
    return static_cast<int>(groups_[static_cast<size_t>(parent.row())].items.size());
}

int VSPListModel::columnCount(const QModelIndex&) const { return ColCount + 1; }

QVariant VSPListModel::data(const QModelIndex& idx, int role) const {
    if (!idx.isValid()) return {};
    if (idx.internalId() == GROUP_ID) {
        const int port = groups_[static_cast<size_t>(idx.row())].port;
        if (role == Qt::DisplayRole && idx.column() == 0) return QStringLiteral("COM%1").arg(port);
        if (role == Qt::ToolTipRole) {
            const PortTable::PortState st = core_.portState(port);
            QString tip = portPath(port);
            if (st.unopened)
                tip += QStringLiteral("\n%1 bytes from its DTUs dropped: no program had the port open").arg(st.unopened);
            if (st.dropped)
                tip += QStringLiteral("\n%1 bytes from its DTUs dropped: the program read too slowly").arg(st.dropped);
            return tip;
        }
        if (role == Qt::FontRole) {
            QFont f;
            f.setBold(true);
            return f;
        }
        return {};
    }
    const Item& it = groups_[idx.internalId()].items[static_cast<size_t>(idx.row())];
    switch (role) {
    case Qt::DisplayRole: return QString::fromStdString(it.text[static_cast<size_t>(idx.column())]);
    case Qt::CheckStateRole:
        if (idx.column() == 0) return it.facts.checked ? Qt::Checked : Qt::Unchecked;
        return {};
    // Alignment comes from the column's ALIGN entry, always centred vertically.
    case Qt::TextAlignmentRole: return QVariant::fromValue(ALIGN[idx.column()] | Qt::AlignVCenter);
    case Qt::ToolTipRole: {
        // Asked for when the pointer rests: the counts as they are now.
        const std::string drops = core_.dtuDrops(it.id).text();
        if (drops.empty()) return {};
        return QString::fromStdString("Dropped " + drops);
    }
    default: return {};
    }
}

bool VSPListModel::setData(const QModelIndex& idx, const QVariant& value, int role) {
    DtuId id = idAt(idx);
    if (!id || role != Qt::CheckStateRole || idx.column() != 0) return false;
    core_.setChecked(id, value.toInt() == Qt::Checked);
    // The model is refreshed at once, so the box shows the core's state before checkChanged goes
    // out.
    refresh();
    emit checkChanged();
    return true;
}

Qt::ItemFlags VSPListModel::flags(const QModelIndex& idx) const {
    if (!idx.isValid()) return Qt::NoItemFlags;
    if (idx.internalId() == GROUP_ID) return Qt::ItemIsEnabled;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (idx.column() == 0) f |= Qt::ItemIsUserCheckable;
    return f;
}

QVariant VSPListModel::headerData(int section, Qt::Orientation o, int role) const {
    if (o != Qt::Horizontal || section < 0 || section > ColCount) return {};
    if (role == Qt::DisplayRole) return QString::fromUtf8(CAPTIONS[section]);
    if (role == Qt::TextAlignmentRole) return QVariant::fromValue(ALIGN[section] | Qt::AlignVCenter);
    return {};
}

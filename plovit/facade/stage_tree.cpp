/*
 * Keeps directory names as a tree of numbered nodes and walks chosen parts of it on disk.
 * StageTree makes nodes on demand, withWork turns a caller's test into one mark per node, and
 * visitTree takes those marks, opens each marked directory from its parent's and hands it to the
 * visitor's callbacks. Marks are indexed by node, so they must be taken after the last node is
 * made. LeafNames is a hash table whose slots point to records, which in turn point into one
 * shared run of characters.
 */
#include "stage_tree.h"

#include <algorithm>

namespace PlovitFacade {

namespace {

// FNV-1a over UTF-16 units, wrapping at 32 bits. find, insert and grow must all use it, or names
// land in slots that are not searched.
quint32 hashOfName(const QChar *chars, int length) {
    quint32 hash = 2166136261u;
    for (int i = 0; i < length; ++i)
        hash = (hash ^ chars[i].unicode()) * 16777619u;
    return hash;
}

} // namespace

QString LeafNames::nameOf(const Record &record) const {
    return QString(reinterpret_cast<const QChar *>(m_chars.data() + record.offset),
                   int(record.length));
}

bool LeafNames::sameName(const Record &record, const QString &name) const {
    return record.length == quint32(name.size()) &&
           std::equal(m_chars.begin() + record.offset,
                      m_chars.begin() + record.offset + record.length,
                      reinterpret_cast<const ushort *>(name.constData()));
}

int LeafNames::find(const QString &name) const {
    // Without slots the mask below would wrap around and index an empty table.
    if (m_slots.empty())
        return -1;
    const size_t mask = m_slots.size() - 1;
    // Linear probing ends because insert keeps at least half of the slots free.
    for (size_t slot = hashOfName(name.constData(), name.size()) & mask;;
         slot = (slot + 1) & mask) {
        const quint32 held = m_slots[slot];
        if (held == 0)
            return -1;
        const Record &record = m_records[held - 1];
        if (sameName(record, name))
            return record.held ? int(held - 1) : -1;
    }
}

// A result of -1 may also be the number stored for a held name; contains tells the two apart.
int LeafNames::value(const QString &name) const {
    const int at = find(name);
    return at >= 0 ? m_records[size_t(at)].value : -1;
}

// A name removed keeps its record, unheld, so that the slots stay whole; it
// comes back to the same record.
void LeafNames::insert(const QString &name, int value) {
    // Counts removed names too, as their slots stay taken: 16 slots take 8 records, and the ninth
    // grows the table to 32.
    if ((m_records.size() + 1) * 2 > m_slots.size())
        grow();
    const size_t mask = m_slots.size() - 1;
    size_t slot = hashOfName(name.constData(), name.size()) & mask;
    for (;; slot = (slot + 1) & mask) {
        const quint32 held = m_slots[slot];
        if (held == 0)
            break;
        Record &record = m_records[held - 1];
        if (sameName(record, name)) {
            m_count += record.held ? 0 : 1;
            // The mark outlives a later number while the name stays held: -1 and then 5 leaves
            // value 5, still in place. Removed in between, the name comes back with 5 and no mark.
            record.inPlace = (record.held && record.inPlace) || value < 0;
            record.held = true;
            record.value = value;
            return;
        }
    }
    // The offset is the end of the characters before this name is appended.
    const Record record = {quint32(m_chars.size()), quint32(name.size()), value, true, value < 0};
    const ushort *chars = reinterpret_cast<const ushort *>(name.constData());
    m_chars.insert(m_chars.end(), chars, chars + name.size());
    m_records.push_back(record);
    m_slots[slot] = quint32(m_records.size());
    ++m_count;
}

void LeafNames::remove(const QString &name) {
    const int at = find(name);
    if (at < 0)
        return;
    m_records[size_t(at)].held = false;
    --m_count;
}

void LeafNames::grow() {
    // Sizes start at 16 and double, so they stay powers of two, which the masks rely on.
    std::vector<quint32> table(std::max<size_t>(16, m_slots.size() * 2), 0);
    const size_t mask = table.size() - 1;
    for (size_t i = 0; i < m_records.size(); ++i) {
        const Record &record = m_records[i];
        size_t slot = hashOfName(reinterpret_cast<const QChar *>(m_chars.data() + record.offset),
                                 int(record.length)) &
                      mask;
        // Each name has one record, so a free slot is enough and no names are compared.
        while (table[slot] != 0)
            slot = (slot + 1) & mask;
        table[slot] = quint32(i + 1);
    }
    m_slots.swap(table);
}

bool hasDirect(const TreeNode &node) {
    bool any = false;
    node.leaves.forEachInPlace([&](const QString &) { any = true; });
    return any;
}

namespace {

// Directories held open on the way down; those above are reopened through
// "..", so a tree of any depth costs this many descriptors.
const size_t heldDescriptors = 16;

struct Frame {
    int node;
    Dir dir;
    bool open;
    bool owned;
    std::vector<int> kids;
    size_t next = 0;
};

std::vector<int> wantedKids(const StageTree &tree, int node, const std::vector<char> &want) {
    std::vector<int> kids;
    for (int kid : tree.at(node).kids) {
        if (want[size_t(kid)])
            kids.push_back(kid);
    }
    return kids;
}

// A frame that does not own its directory (the root, or one held open)
// stays open: closing it would save nothing.
void closeFrame(Frame *frame) {
    if (frame->open && frame->owned) {
        closeDir(&frame->dir);
        frame->open = false;
    }
}

bool isHeld(const Dir &dir) {
    return dir.fd >= 0 || !dir.path.isEmpty();
}

// Opens child in its parent's directory, refusing a link and a directory
// other than the one recorded.
bool openRecorded(const StageTree &tree, const Dir &parent, int child, Dir *dir) {
    if (openChild(parent, tree.at(child).name, dir) != Step::Opened)
        return false;
    // An empty recorded identity skips the comparison.
    const QByteArray &id = tree.at(child).id;
    if (!id.isEmpty() && dirId(*dir) != id) {
        closeDir(dir);
        return false;
    }
    return true;
}

} // namespace

// Composing comes first, so that "E" with a combining acute and a single "É" both give "é".
QString foldedName(const QString &name) {
    return name.normalized(QString::NormalizationForm_C).toCaseFolded();
}

// Node 0 is the root; its parent of -1 ends the climbs in pathOf and withWork.
StageTree::StageTree() : m_nodes(1) {}

void StageTree::release() {
    for (TreeNode &node : m_nodes)
        closeDir(&node.held);
}

int StageTree::child(int node, const QString &name, bool create) {
    const auto found = m_nodes[size_t(node)].children.constFind(name);
    if (found != m_nodes[size_t(node)].children.constEnd())
        return *found;
    if (!create)
        return -1;
    const int index = int(m_nodes.size());
    // May move every node, so references from at() do not outlive it; the parent is looked up only
    // afterwards.
    m_nodes.emplace_back();
    TreeNode &made = m_nodes.back();
    made.name = name;
    made.parent = node;
    TreeNode &parent = m_nodes[size_t(node)];
    parent.children.insert(name, index);
    parent.kids.push_back(index);
    // Children that differ only in case share one key here, and the later index replaces the
    // earlier.
    parent.foldedChildren.insert(foldedName(name), index);
    return index;
}

QString StageTree::pathOf(int node) const {
    QStringList parts;
    for (; node > 0; node = m_nodes[size_t(node)].parent)
        parts.prepend(m_nodes[size_t(node)].name);
    return parts.join(QLatin1Char('/'));
}

std::vector<char> StageTree::withWork(const std::function<bool(const TreeNode &)> &marked) const {
    std::vector<char> want(m_nodes.size(), 0);
    for (size_t i = 0; i < m_nodes.size(); ++i) {
        if (!marked(m_nodes[i]))
            continue;
        // A marked node has all its ancestors marked already, so the climb stops there. With 2
        // below 1 below 0, marking 1 sets 1 and 0; marking 2 then sets only 2.
        for (int node = int(i); node >= 0 && !want[size_t(node)];
             node = m_nodes[size_t(node)].parent)
            want[size_t(node)] = 1;
    }
    return want;
}

bool visitTree(const StageTree &tree, const Dir &root, const std::vector<char> &want,
               const TreeVisitor &visitor) {
    if (want.empty() || !want[0])
        return true;
    std::vector<Frame> stack;
    stack.push_back(Frame{0, root, true, false, wantedKids(tree, 0, want)});
    if (visitor.enter && !visitor.enter(0, root))
        return false;
    bool whole = true;
    while (!stack.empty()) {
        Frame &top = stack.back();
        // The reference top dies with any push to the stack, so each branch that pushes goes on to
        // a new round.
        if (top.next < top.kids.size()) {
            const int kid = top.kids[top.next++];
            if (visitor.useHeld && isHeld(tree.at(kid).held)) {
                stack.push_back(
                    Frame{kid, tree.at(kid).held, true, false, wantedKids(tree, kid, want)});
                if (visitor.enter && !visitor.enter(kid, stack.back().dir)) {
                    whole = false;
                    break;
                }
                continue;
            }
            Dir dir;
            if (!openRecorded(tree, top.dir, kid, &dir)) {
                if (visitor.missed && !visitor.missed(kid)) {
                    whole = false;
                    break;
                }
                continue;
            }
            dropPath(&dir);
            // With 18 frames stacked this closes index 1, so at most 2 to 17 stay open before the
            // new one joins them.
            if (stack.size() > heldDescriptors)
                closeFrame(&stack[stack.size() - 1 - heldDescriptors]);
            stack.push_back(Frame{kid, dir, true, true, wantedKids(tree, kid, want)});
            if (visitor.enter && !visitor.enter(kid, stack.back().dir)) {
                whole = false;
                break;
            }
            continue;
        }
        Frame done = std::move(top);
        stack.pop_back();
        if (stack.empty())
            break;
        Frame &parent = stack.back();
        if (!parent.open) {
            // The child's directory is the starting point for "..", so it must stay open until the
            // parent is back.
            parent.open = openParent(done.dir, tree.at(parent.node).id, &parent.dir);
            parent.owned = true;
            if (!parent.open) {
                // This frame has left the stack, so the loop at the end would miss it.
                closeFrame(&done);
                whole = false;
                break;
            }
        }
        // Closed before leave runs, so that the callback does not meet a child still open through
        // this frame.
        closeFrame(&done);
        if (visitor.leave && !visitor.leave(parent.node, parent.dir, done.node)) {
            whole = false;
            break;
        }
    }
    // Frames remain only after an early stop; the root's directory and held ones are left to their
    // owners.
    for (Frame &frame : stack)
        closeFrame(&frame);
    return whole;
}

} // namespace PlovitFacade

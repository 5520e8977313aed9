#include "stage_tree.h"

#include <algorithm>

namespace PlovitFacade {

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
    const QByteArray &id = tree.at(child).id;
    if (!id.isEmpty() && dirId(*dir) != id) {
        closeDir(dir);
        return false;
    }
    return true;
}

} // namespace

QString foldedName(const QString &name) {
    return name.normalized(QString::NormalizationForm_C).toCaseFolded();
}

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
    m_nodes.emplace_back();
    TreeNode &made = m_nodes.back();
    made.name = name;
    made.parent = node;
    TreeNode &parent = m_nodes[size_t(node)];
    parent.children.insert(name, index);
    parent.kids.push_back(index);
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
            parent.open = openParent(done.dir, tree.at(parent.node).id, &parent.dir);
            parent.owned = true;
            if (!parent.open) {
                closeFrame(&done);
                whole = false;
                break;
            }
        }
        closeFrame(&done);
        if (visitor.leave && !visitor.leave(parent.node, parent.dir, done.node)) {
            whole = false;
            break;
        }
    }
    for (Frame &frame : stack)
        closeFrame(&frame);
    return whole;
}

} // namespace PlovitFacade

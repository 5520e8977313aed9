#ifndef PLOVIT_FACADE_STAGE_TREE_H
#define PLOVIT_FACADE_STAGE_TREE_H

// The directories one extraction reaches below its root, as a tree of
// nodes that each hold one name: memory grows with the names' total length,
// never with the square of a path's depth. Commit and rollback reach the
// nodes one component at a time from descriptors the call holds, so no
// path of several components is ever resolved and no length limit applies.
// Nothing here is exported from the library.

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

#include "fs.h"

namespace PlovitFacade {

// The file names staged in one directory, each with a number: one table of
// their characters and fixed-size records, so that a directory of a million
// files costs little beyond the names themselves.
class LeafNames {
public:
    bool contains(const QString &name) const { return find(name) >= 0; }
    // The number kept for name; -1 when it is not held.
    int value(const QString &name) const;
    void insert(const QString &name, int value);
    void remove(const QString &name);
    bool isEmpty() const { return m_count == 0; }
    // Calls visit(name) for every name that was given -1, a file written in
    // place, even where a later entry's number took its place since.
    template <typename Visit> void forEachInPlace(Visit visit) const {
        for (const Record &record : m_records) {
            if (record.held && record.inPlace)
                visit(nameOf(record));
        }
    }

private:
    struct Record {
        quint32 offset;
        quint32 length;
        int value;
        bool held;
        bool inPlace;
    };
    // The record of name, or -1.
    int find(const QString &name) const;
    QString nameOf(const Record &record) const;
    bool sameName(const Record &record, const QString &name) const;
    void grow();

    std::vector<ushort> m_chars;
    std::vector<Record> m_records;
    // Open addressing: each slot is a record's index plus one, 0 when free.
    std::vector<quint32> m_slots;
    int m_count = 0;
};

struct TreeNode {
    QString name;
    int parent = -1;
    // Subdirectories, by name and in the order reached.
    QHash<QString, int> children;
    std::vector<int> kids;
    // The same by folded name (case and Unicode form), for link checks that
    // must hold on file systems that ignore either.
    QHash<QString, int> foldedChildren;
    // Entries staged here: an index into the stage's list, -1 for a file
    // written under its own name (by the calling thread or a worker; set
    // before the file is made, so that a rollback removes it, also once a
    // later entry of the name replaces it).
    LeafNames leaves;
    QSet<QString> foldedLinks;
    // The call's temporaries here, and the staged entries in their order.
    QSet<QString> temps;
    std::vector<int> staged;
    // Earlier temporaries of a name a later entry took.
    QStringList superseded;
    // The directory's identity when the call first reached it.
    QByteArray id;
    // The directory itself, held open while the call's budget of
    // descriptors lasts, so that a rollback can reach it without opening
    // anything (the process may be out of descriptors by then).
    Dir held;
    bool made = false;
    bool hasTime = false;
    qint64 seconds = 0;
};

// Whether the node holds a file written under its own name.
bool hasDirect(const TreeNode &node);

// A name's form for comparisons that case or Unicode normalisation must not fool.
QString foldedName(const QString &name);

class StageTree {
public:
    StageTree();
    TreeNode &at(int node) { return m_nodes[size_t(node)]; }
    const TreeNode &at(int node) const { return m_nodes[size_t(node)]; }
    int size() const { return int(m_nodes.size()); }
    // Closes every directory held open.
    void release();
    // The child directory name of node, made as a node when missing and asked for.
    int child(int node, const QString &name, bool create);
    // The node's path below the root, for messages.
    QString pathOf(int node) const;
    // The nodes that are or lie above one that marked says has work.
    std::vector<char> withWork(const std::function<bool(const TreeNode &)> &marked) const;

private:
    std::vector<TreeNode> m_nodes;
};

// Visits, depth first from root, the nodes want marks (an unmarked node is
// not entered), opening each directory by its own name in its parent,
// never through a link, and only when it is still the directory the call
// recorded. enter(node, dir) runs on the way down; leave(parent, dir,
// child) once a child's subtree is done, back in its parent. A directory
// that cannot be reached is told to missed(node), and its subtree skipped.
// Only a few descriptors are held at any depth: the way back up goes
// through "..", checked against the recorded identity. False when the way
// back up is lost or a callback says stop.
struct TreeVisitor {
    std::function<bool(int node, const Dir &dir)> enter;
    std::function<bool(int parent, const Dir &dir, int child)> leave;
    std::function<bool(int node)> missed;
    // Whether a directory held open is used as it is, wherever it is by now:
    // only for removing what the call made itself.
    bool useHeld = false;
};
bool visitTree(const StageTree &tree, const Dir &root, const std::vector<char> &want,
               const TreeVisitor &visitor);

} // namespace PlovitFacade

#endif

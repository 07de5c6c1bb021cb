/*
 * Keeps an in-memory model of a folder tree and uses it to turn a seed into random operation lists
 * that are valid step by step. Model stores nodes under case-folded paths, and its apply() is the
 * gate: it either changes the tree or returns false and leaves it alone. Generator draws user-like
 * actions, passes each operation through apply() and records the accepted ones, so later draws see
 * the state earlier ones left. Helpers write and read operation lists as text, replay a list while
 * dropping what no longer fits, and split the final tree into temporary files and the rest.
 */
#include "hv_sim_model.h"

#include "ov_utf8.h"

#include <algorithm>
#include <random>
#include <sstream>

namespace hvsim {

namespace {

// These names are also the tags encode() writes and decode() compares with. A new kind needs a
// case here and an entry in the list in decode(); otherwise it is written as "?" and refused on
// reading.
const char *kind_name(Op::Kind k)
{
    switch (k) {
    case Op::Kind::Mkdir: return "MKDIR";
    case Op::Kind::Put: return "PUT";
    case Op::Kind::Move: return "MOVE";
    case Op::Kind::Remove: return "REMOVE";
    case Op::Kind::SmbWrite: return "SMBWRITE";
    case Op::Kind::SmbTwo: return "SMBTWO";
    case Op::Kind::SmbDrop: return "SMBDROP";
    case Op::Kind::SmbLock: return "SMBLOCK";
    case Op::Kind::SmbList: return "SMBLIST";
    case Op::Kind::SmbMkdir: return "SMBMKDIR";
    case Op::Kind::SmbMove: return "SMBMOVE";
    case Op::Kind::SmbRemove: return "SMBREMOVE";
    }
    return "?";
}

// Two lower-case digits per byte, so a tab or newline inside a path or file content cannot break
// the tab-and-line format of encode(). Walking the string as unsigned char keeps c >> 4 within 0
// to 15 for bytes above 127.
std::string hex(const std::string &s)
{
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// Takes lower-case digits only: "4a" gives 4, then 4 * 16 + 10 = 74. An odd length fails before
// *out is touched, while a bad digit leaves the bytes decoded so far in it.
bool unhex(const std::string &h, std::string *out)
{
    if (h.size() % 2)
        return false;
    out->clear();
    for (size_t i = 0; i < h.size(); i += 2) {
        int v = 0;
        for (size_t j = i; j < i + 2; j++) {
            const char c = h[j];
            const int n = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (n < 0)
                return false;
            v = v * 16 + n;
        }
        *out += (char)v;
    }
    return true;
}

// True for strict descendants only. The '/' test keeps "/r/ab" from counting as under "/r/a". The
// comparison is by bytes, so both arguments must already be folded.
bool under(const std::string &k, const std::string &folder)
{
    return k.size() > folder.size() && k.compare(0, folder.size(), folder) == 0 &&
           k[folder.size()] == '/';
}

}  // namespace

bool is_temporary(const std::string &path)
{
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is taken as the
    // name.
    const std::string name = path.substr(path.rfind('/') + 1);
    return name.rfind("~$", 0) == 0 ||
           (name.size() >= 4 && name.compare(name.size() - 4, 4, ".tmp") == 0);
}

Op::Kind Op::effect() const
{
    // Reduces the SMB variants to the plain change they make to the tree, so apply() and text()
    // need one case per change. SmbLock and SmbList change nothing in the tree and come back as
    // themselves.
    switch (kind) {
    case Kind::SmbWrite:
    case Kind::SmbTwo:
    case Kind::SmbDrop: return Kind::Put;
    case Kind::SmbMkdir: return Kind::Mkdir;
    case Kind::SmbMove: return Kind::Move;
    case Kind::SmbRemove: return Kind::Remove;
    default: return kind;
    }
}

std::string Op::text() const
{
    std::string t = std::string(kind_name(kind)) + " " + path;
    if (effect() == Kind::Move)
        t += " -> " + arg;
    if (effect() == Kind::Put)
        t += " (" + std::to_string(arg.size()) + " bytes)";
    if (!what.empty())
        t += "   [" + what + "]";
    return t;
}

std::string encode(const std::vector<Op> &ops)
{
    // The kind stays readable, while the other fields are hex because they may hold arbitrary
    // bytes.
    std::string out;
    for (const Op &op : ops)
        out += std::string(kind_name(op.kind)) + "\t" + hex(op.path) + "\t" + hex(op.arg) + "\t" +
               hex(op.what) + "\n";
    return out;
}

bool decode(const std::string &text, std::vector<Op> *ops)
{
    // Empty text gives true and no operations. On a failure *ops keeps the operations from the
    // lines before the bad one, so a caller must look at the result before using it.
    ops->clear();
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string k, p, a, w;
        if (!std::getline(f, k, '\t') || !std::getline(f, p, '\t') || !std::getline(f, a, '\t') ||
            !std::getline(f, w))
            return false;
        Op op;
        bool known = false;
        for (Op::Kind kind :
             {Op::Kind::Mkdir, Op::Kind::Put, Op::Kind::Move, Op::Kind::Remove, Op::Kind::SmbWrite,
              Op::Kind::SmbTwo, Op::Kind::SmbDrop, Op::Kind::SmbLock, Op::Kind::SmbList,
              Op::Kind::SmbMkdir, Op::Kind::SmbMove, Op::Kind::SmbRemove})
            if (k == kind_name(kind)) {
                op.kind = kind;
                known = true;
            }
        if (!known || !unhex(p, &op.path) || !unhex(a, &op.arg) || !unhex(w, &op.what))
            return false;
        ops->push_back(std::move(op));
    }
    return true;
}

std::string fold(const std::string &path)
{
    // Folding can lengthen a character (a few do); three times the bytes
    // always fits.
    std::string out(path.size() * 3 + 1, '\0');
    ov_size n = 0;
    // If folding fails the path is returned as it stands, so its key then matches the exact
    // spelling only. The extra byte in the buffer also keeps it non-empty for an empty path.
    if (!ov_string_tolower_fit(out.data(), path.c_str(), out.size(), &n))
        return path;
    out.resize(n);
    return out;
}

std::string Model::key(const std::string &path) { return fold(path); }

std::string Model::parent(const std::string &path)
{
    // "/a/b" gives "/a"; both "/a" and a path without a slash give the empty string.
    const size_t s = path.rfind('/');
    return s == std::string::npos || s == 0 ? "" : path.substr(0, s);
}

bool Model::is_folder(const std::string &path) const
{
    // The root has no entry in nodes_, so it is tested first. For other paths an unset bytes marks
    // a folder; an empty file has bytes set to an empty string and stays a file.
    if (key(path) == key(root_))
        return true;
    auto it = nodes_.find(key(path));
    return it != nodes_.end() && !it->second.bytes;
}

std::string Model::spelled(const std::string &path) const
{
    if (key(path) == key(root_))
        return root_;
    auto it = nodes_.find(key(path));
    return it == nodes_.end() ? path : it->second.spelled;
}

std::optional<std::string> Model::bytes(const std::string &path) const
{
    // A missing path and a folder both give nullopt, so this alone cannot tell them apart.
    auto it = nodes_.find(key(path));
    return it == nodes_.end() ? std::nullopt : it->second.bytes;
}

std::vector<std::string> Model::folders() const
{
    // The root comes first. Callers that must not pick it rely on this and erase the first
    // element.
    std::vector<std::string> out{root_};
    for (const auto &[k, n] : nodes_)
        if (!n.bytes)
            out.push_back(n.spelled);
    return out;
}

std::vector<std::string> Model::files() const
{
    std::vector<std::string> out;
    for (const auto &[k, n] : nodes_)
        if (n.bytes)
            out.push_back(n.spelled);
    return out;
}

std::vector<std::string> Model::children(const std::string &folder) const
{
    std::vector<std::string> out;
    // Map keys are already folded, so comparing the parent of a key with the folded folder finds
    // direct children whatever case the caller used. The result holds the stored spellings, as a
    // copy that stays valid while nodes are erased.
    const std::string f = key(folder);
    for (const auto &[k, n] : nodes_)
        if (parent(k) == f)
            out.push_back(n.spelled);
    return out;
}

bool Model::apply(const Op &op)
{
    // Each refusal happens before the first change to nodes_, so a false result means the tree is
    // as it was. emit() and valid_prefix_chain() depend on that when they drop a refused
    // operation.
    const std::string k = key(op.path), par = parent(op.path);
    // Listing is the one operation allowed on the root itself, so it must pass before the next
    // check turns the root away.
    if (op.kind == Op::Kind::SmbList && k == key(root_))
        return true;
    // The parent must already exist, which forces lists to create folders from the top down.
    if (k == key(root_) || !under(k, key(root_)) || !is_folder(par))
        return false;
    auto it = nodes_.find(k);
    switch (op.effect()) {
    case Op::Kind::Mkdir:
        if (it != nodes_.end())
            return false;
        nodes_[k] = {op.path, std::nullopt};
        return true;
    // Lock wants an existing file and list an existing folder; both only check the state.
    case Op::Kind::SmbLock: return it != nodes_.end() && it->second.bytes;
    case Op::Kind::SmbList: return it != nodes_.end() && !it->second.bytes;
    case Op::Kind::Put:
        if (it != nodes_.end()) {
            if (!it->second.bytes)
                return false;
            it->second.bytes = op.arg;  // an overwrite keeps the file's spelling
        } else {
            nodes_[k] = {op.path, op.arg};
        }
        return true;
    case Op::Kind::Remove:
        if (it == nodes_.end())
            return false;
        // A folder must be empty to go, hence the deepest-first order in remove_tree().
        if (!it->second.bytes && !children(op.path).empty())
            return false;
        nodes_.erase(it);
        return true;
    case Op::Kind::Move: {
        const std::string dk = key(op.arg);
        if (it == nodes_.end() || !under(dk, key(root_)) || !is_folder(parent(op.arg)))
            return false;
        // An occupied destination is refused, so a move does not overwrite. Equal keys are let
        // through because that is a case-only rename: "/r/a.txt" to "/r/A.TXT" has the same key on
        // both sides.
        if (dk != k && nodes_.count(dk))
            return false;
        // A folder moved below itself would lose its link to the root.
        if (under(dk, k))
            return false;
        // The destination is already the stored spelling, so nothing would change and the move
        // counts as refused.
        if (op.arg == it->second.spelled)
            return false;
        // Moved nodes are gathered apart and inserted after the walk. In a case-only rename the
        // new keys equal the old ones, so entries put back at once could be met and moved again.
        std::map<std::string, Node> moved;
        for (auto i = nodes_.begin(); i != nodes_.end();) {
            if (i->first == k || under(i->first, k)) {
                Node n = i->second;
                // Only the leading part is replaced, so names below a moved folder keep their
                // case. Moving "/r/A" to "/r/B" cuts 4 bytes from both forms: "/r/A/X" becomes
                // "/r/B/X" and its key "/r/a/x" becomes "/r/b/x".
                n.spelled = op.arg + n.spelled.substr(op.path.size());
                moved[dk + i->first.substr(k.size())] = n;
                i = nodes_.erase(i);
            } else {
                ++i;
            }
        }
        nodes_.insert(moved.begin(), moved.end());
        return true;
    }
    default: return false;
    }
}

hvtest::CloudModel Model::cloud() const
{
    // Folders are entries without bytes. The search below starts at 1 to skip the leading slash: a
    // root "/a/b/c" adds "/a" and "/a/b".
    hvtest::CloudModel m{{root_, std::nullopt}};
    // The folders above the root.
    for (size_t s = root_.find('/', 1); s != std::string::npos; s = root_.find('/', s + 1))
        m[root_.substr(0, s)] = std::nullopt;
    for (const auto &[k, n] : nodes_)
        if (!n.bytes || !is_temporary(n.spelled))
            m[n.spelled] = n.bytes;
    return m;
}

hvtest::CloudModel Model::temporary() const
{
    // The counterpart of cloud(): each file of the tree is in exactly one of the two results.
    hvtest::CloudModel m;
    for (const auto &[k, n] : nodes_)
        if (n.bytes && is_temporary(n.spelled))
            m[n.spelled] = n.bytes;
    return m;
}

std::vector<Op> valid_prefix_chain(const std::string &root, const std::vector<Op> &ops)
{
    // A refused operation is skipped and the walk goes on, so the result need not be a prefix of
    // the input. Losing the Mkdir of a folder also loses a later Put into it, unless something
    // else made that folder.
    Model m(root);
    std::vector<Op> out;
    for (const Op &op : ops)
        if (m.apply(op))
            out.push_back(op);
    return out;
}

namespace {

// Draws user actions and lowers them to operations the model allows.
class Generator {
public:
    // The random choices all come from rng_ in sequence, so adding or removing one draw changes
    // what a seed yields from there on.
    Generator(uint64_t seed, const std::string &root) : rng_(seed), model_(root) {}

    std::vector<Op> run(size_t n)
    {
        // n counts user actions, not operations: one action may emit several or none.
        for (size_t i = 0; i < n; i++)
            action();
        return ops_;
    }

    // The step after `before` (the model starts where they leave it; the
    // step's own operations only are returned).
    Step step(const std::vector<Op> &before)
    {
        // Applied straight to the model instead of through emit(), so ops_ stays empty and later
        // holds the step's own operations only.
        for (const Op &op : before)
            model_.apply(op);
        Step s;
        std::vector<std::string> files, dirs = model_.folders();
        dirs.erase(dirs.begin());
        for (const std::string &f : model_.files())
            if (!is_temporary(f))
                files.push_back(f);
        // Cases 0 and 1 fall through when there is nothing to pick, ending at case 2, which can
        // make its own folders. The default case has no such fallback, so the step can come back
        // without operations.
        switch (pick(4)) {
        case 0:
            if (!files.empty()) {
                into(one(files), true, &s);
                break;
            }
            [[fallthrough]];
        case 1:
            if (!dirs.empty()) {
                into(one(dirs), false, &s);
                break;
            }
            [[fallthrough]];
        case 2: {
            // Mostly a folder made for it: the engine made it in the cloud
            // at once, and it holds a file now and then.
            std::string from, g;
            // Each nested folder replaces the choice with a chance of one half, so later ones are
            // favoured: of two candidates the second is kept in 1/2 of the draws, the first in
            // 1/4, none in 1/4.
            for (const std::string &d : dirs)
                for (const std::string &c : model_.children(d))
                    if (model_.is_folder(c) && chance(50))
                        from = d, g = c;
            if (from.empty() || chance(60)) {
                from = free_name(folder(), false);
                g = from + "/" + folder_name();
                if (!emit(Op::Kind::Mkdir, from, "", "move out of a folder removed after") ||
                    !emit(Op::Kind::Mkdir, g, "", "move out of a folder removed after"))
                    break;
                if (chance(40))
                    emit(Op::Kind::Put, free_name(from, true), bytes(),
                         "move out of a folder removed after");
            }
            out_of(g, from, &s);
            break;
        }
        default: {
            // Files directly in the root are left out, because the folder they leave is removed
            // afterwards and the root cannot be.
            std::vector<std::string> deeper;
            for (const std::string &f : files)
                if (fold(f.substr(0, f.rfind('/'))) != fold(model_.root()))
                    deeper.push_back(f);
            if (!deeper.empty()) {
                const std::string f = one(deeper);
                out_of(f, f.substr(0, f.rfind('/')), &s);
            }
            break;
        }
        }
        s.ops = ops_;
        return s;
    }

private:
    static std::string base(const std::string &p) { return p.substr(p.rfind('/') + 1); }
    static bool within(const std::string &p, const std::string &folder)
    {
        return fold(p) == fold(folder) || under(fold(p), fold(folder));
    }

    // `what` moved into a folder (an existing one or one made for it, not
    // its own parent) that is then removed with its content.
    void into(const std::string &what, bool file, Step *s)
    {
        const char *why = "move into a folder removed after";
        const std::string from = what.substr(0, what.rfind('/'));
        std::string d;
        // The root is no candidate because the folder gets removed, and a folder inside `what`
        // would make the move invalid. If ten draws all fail, the step stays empty.
        for (int i = 0; i < 10 && d.empty(); i++) {
            const std::string c = chance(50) ? folder() : free_name(folder(), false);
            if (c != model_.root() && fold(c) != fold(from) && !within(c, what))
                d = c;
        }
        if (d.empty() || (!model_.exists(d) && !emit(Op::Kind::Mkdir, d, "", why)))
            return;
        // The name is kept if it is free in the target, since apply() refuses a move onto an
        // existing node.
        const std::string to =
            model_.exists(d + "/" + base(what)) ? free_name(d, file) : d + "/" + base(what);
        if (!emit(Op::Kind::Move, what, to, why))
            return;
        // Set only after the move was accepted, so they describe a move that is really in the
        // list.
        s->src = what;
        s->dst = to;
        if (chance(40))
            emit(Op::Kind::Put, free_name(d, true), bytes(), why);
        remove_tree(d, why);
    }

    // `what` moved out of `from` (to a folder outside it), which is then
    // removed with its content.
    void out_of(const std::string &what, const std::string &from, Step *s)
    {
        const char *why = "move out of a folder removed after";
        for (int i = 0; i < 10; i++) {
            const std::string t = folder();
            if (within(t, from))
                continue;
            const std::string to = free_name(t, !model_.is_folder(what));
            if (!emit(Op::Kind::Move, what, to, why))
                return;
            s->src = what;
            s->dst = to;
            // Must follow the move, or `what` would be deleted along with the rest of the folder.
            remove_tree(from, why);
            return;
        }
    }

private:
    size_t pick(size_t n) { return n ? rng_() % n : 0; }
    // The draw is 0 to 99, so chance(40) holds for 0 to 39.
    bool chance(int percent) { return (int)(rng_() % 100) < percent; }
    template <class T>
    const T &one(const std::vector<T> &v)
    {
        // The vector must not be empty: pick(0) gives 0, which would still index an element.
        // Callers test for this first.
        return v[pick(v.size())];
    }

    // Mixed case now and then: the share matches names without case.
    std::string vary_case(std::string s)
    {
        // In the default C locale isalpha is false for bytes above 127, so multi-byte UTF-8
        // characters stay whole.
        if (chance(30))
            for (char &c : s)
                if (isalpha((unsigned char)c) && chance(50))
                    c = (char)(isupper((unsigned char)c) ? tolower(c) : toupper(c));
        return s;
    }
    std::string file_name()
    {
        // The pools are small on purpose of reuse: names often collide or return after a delete,
        // which is why free_name() has to retry.
        static const std::vector<std::string> stems = {"a",
                                                       "B",
                                                       "report",
                                                       "R\xc3\xa9sum\xc3\xa9",
                                                       "\xe6\x97\xa5\xe6\x9c\xac",
                                                       "na\xc3\xafve",
                                                       "data",
                                                       "notes",
                                                       "x y",
                                                       "Budget 2026"};
        static const std::vector<std::string> exts = {".txt", ".docx", ".bin", "", ".xlsx"};
        std::string n = vary_case(one(stems)) + (chance(40) ? std::to_string(pick(4)) : "");
        return n + one(exts);
    }
    std::string temp_name(const std::string &of)
    {
        // is_temporary() recognises these forms except the ".~lock." one, so cloud() lists such a
        // file like an ordinary one.
        switch (pick(4)) {
        case 0: return "~$" + of;
        case 1: return "~WRL" + std::to_string(1000 + pick(9000)) + ".tmp";
        case 2: return ".~lock." + of + "#";
        default: return of + ".tmp";
        }
    }
    std::string folder_name()
    {
        static const std::vector<std::string> names = {
            "Docs", "sub", "\xd0\x9f\xd1\x80\xd0\xbe\xd0\xb5\xd0\xba\xd1\x82", "Old", "New", "Q 1"};
        return vary_case(one(names)) + (chance(30) ? std::to_string(pick(3)) : "");
    }
    std::string bytes(size_t max = 3000)
    {
        // About 5% are empty. Of the rest, four in five have 1 to 64 bytes and one in five 1 to
        // max.
        size_t n = chance(5) ? 0 : 1 + pick(chance(20) ? max : 64);
        std::string b(n, '\0');
        for (char &c : b)
            c = (char)('a' + pick(26));
        return b;
    }
    // A folder at most two levels below the root.
    std::string folder()
    {
        // Depth is counted in slashes: a root "/r" has 1, so paths with up to 3 pass, such as
        // "/r/a/b". The root itself qualifies, so the list given to one() is never empty.
        std::vector<std::string> f;
        for (const std::string &p : model_.folders())
            if (std::count(p.begin(), p.end(), '/') <=
                std::count(model_.root().begin(), model_.root().end(), '/') + 2)
                f.push_back(p);
        return one(f);
    }
    std::string free_name(const std::string &dir, bool file)
    {
        for (int i = 0; i < 20; i++) {
            std::string p = dir + "/" + (file ? file_name() : folder_name());
            if (!model_.exists(p))
                return p;
        }
        // After twenty taken names a numbered one is used; serial_ keeps it from repeating within
        // this generator.
        return dir + "/n" + std::to_string(serial_++);
    }

    bool emit(Op::Kind k, const std::string &path, const std::string &arg, const std::string &what)
    {
        Op op{k, path, arg, what};
        // Applied before it is recorded, so ops_ replays without refusals from the same starting
        // state.
        if (!model_.apply(op))
            return false;
        ops_.push_back(std::move(op));
        return true;
    }

    void action()
    {
        const std::vector<std::string> files = model_.files();
        // One draw selects the action, and the width of each range is its percentage: 30 to 36
        // makes overwrite 7%.
        const int r = (int)pick(100);
        if (files.empty() || r < 12) {
            if (chance(35))
                emit(Op::Kind::Mkdir, free_name(folder(), false), "", "make folder");
            else
                emit(Op::Kind::Put, free_name(folder(), true), bytes(), "create");
            return;
        }
        const std::string f = one(files);
        // f comes from files(), so the optional holds a value.
        const std::string old = *model_.bytes(f);
        if (r < 30) {
            emit(Op::Kind::Put, free_name(folder(), true), bytes(), "create");
        } else if (r < 37) {
            emit(Op::Kind::Put, f, bytes(), "overwrite");
        } else if (r < 45) {
            // A region written in the middle or past the end.
            std::string b = old;
            // The start may lie up to 7 bytes past the end. With 10 old bytes, a start of 15 and a
            // region of 4, the file grows to 19 and bytes 10 to 14 are zero. Growing comes first
            // because replace() throws when the start is beyond the size.
            const size_t at = pick(b.size() + 8);
            const std::string region = bytes(200);
            if (b.size() < at + region.size())
                b.resize(at + region.size(), '\0');
            b.replace(at, region.size(), region);
            emit(Op::Kind::Put, f, b, "partial write");
        } else if (r < 50) {
            std::string b = old;
            // Either cut to 0 up to the full size, or extended by 0 to 99 zero bytes.
            b.resize(chance(70) ? pick(b.size() + 1) : b.size() + pick(100), '\0');
            emit(Op::Kind::Put, f, b, "truncate");
        } else if (r < 57) {
            emit(Op::Kind::Move, f, free_name(f.substr(0, f.rfind('/')), true), "rename");
        } else if (r < 63) {
            emit(Op::Kind::Move, f, free_name(folder(), true), "move");
        } else if (r < 67) {
            // The same name in other case.
            const size_t s = f.rfind('/') + 1;
            std::string n = f.substr(s);
            for (char &c : n)
                c = (char)(isupper((unsigned char)c) ? tolower(c) : toupper(c));
            // A name without letters to switch stays the same, and apply() would refuse that move,
            // so an overwrite is emitted instead.
            if (f.substr(0, s) + n != f)
                emit(Op::Kind::Move, f, f.substr(0, s) + n, "case-only rename");
            else
                emit(Op::Kind::Put, f, bytes(), "overwrite");
        } else if (r < 70) {
            std::string at = f;
            for (int i = 0; i < 3; i++) {
                const std::string to = free_name(folder(), true);
                // The position advances only on an accepted move, so the next link starts where
                // the file really is.
                if (emit(Op::Kind::Move, at, to, "rename chain"))
                    at = to;
            }
        } else if (r < 73 && files.size() >= 2) {
            // Two names swap through a third.
            const std::string g = one(files);
            if (g == f)
                return;
            // The third name is needed because apply() refuses a move onto a name still in use;
            // each move frees the name the next one takes.
            const std::string t = free_name(f.substr(0, f.rfind('/')), true);
            emit(Op::Kind::Move, f, t, "swap names");
            emit(Op::Kind::Move, g, f, "swap names");
            emit(Op::Kind::Move, t, g, "swap names");
        } else if (r < 79) {
            std::vector<std::string> dirs = model_.folders();
            dirs.erase(dirs.begin());
            if (dirs.empty())
                return;
            const std::string d = one(dirs);
            if (chance(50))
                emit(Op::Kind::Move, d, free_name(d.substr(0, d.rfind('/')), false),
                     "rename folder");
            else
                emit(Op::Kind::Move, d, free_name(folder(), false), "move folder");
        } else if (r < 86) {
            emit(Op::Kind::Remove, f, "", "delete");
        } else if (r < 92) {
            emit(Op::Kind::Remove, f, "", "delete and re-create");
            emit(Op::Kind::Put, f, bytes(), "delete and re-create");
        } else if (r < 97) {
            // An editor's save: the new bytes in a temporary file, the old
            // file deleted, the temporary file renamed to its name.
            const std::string dir = f.substr(0, f.rfind('/'));
            const std::string t = dir + "/" + temp_name(f.substr(f.rfind('/') + 1));
            if (model_.exists(t))
                return;
            if (chance(50)) {
                // The other way round: the old file renamed to a temporary
                // name (the cloud keeps it under its name for the save to
                // come), the new bytes saved under the name, the backup
                // deleted.
                emit(Op::Kind::Move, f, t, "save keeping a backup");
                // The rename has freed the name, so this Put creates a new file and does not
                // overwrite the old one.
                emit(Op::Kind::Put, f, bytes(), "save keeping a backup");
                emit(Op::Kind::Remove, t, "", "save keeping a backup");
                return;
            }
            emit(Op::Kind::Put, t, bytes(), "save through a temporary file");
            // The old file has to go first, or the rename onto its name would be refused.
            emit(Op::Kind::Remove, f, "", "save through a temporary file");
            emit(Op::Kind::Move, t, f, "save through a temporary file");
        } else {
            std::vector<std::string> dirs = model_.folders();
            dirs.erase(dirs.begin());
            if (dirs.empty())
                return;
            remove_tree(one(dirs));
        }
    }

    // A folder removed with its content, deepest first, as a client does.
    void remove_tree(const std::string &d, const char *why = "delete folder with content")
    {
        for (const std::string &c : model_.children(d)) {
            if (model_.is_folder(c))
                remove_tree(c, why);
            else
                emit(Op::Kind::Remove, c, "", why);
        }
        // Comes last because apply() refuses to remove a folder that still has children.
        emit(Op::Kind::Remove, d, "", why);
    }

    std::mt19937_64 rng_;
    Model model_;
    std::vector<Op> ops_;
    int serial_ = 0;
};

}  // namespace

std::vector<Op> generate(uint64_t seed, const std::string &root, size_t n)
{
    return Generator(seed, root).run(n);
}

Step moved_then_folder_removed(uint64_t seed, const std::string &root,
                               const std::vector<Op> &before)
{
    return Generator(seed, root).step(before);
}

}  // namespace hvsim

/*
 * Turns a torch.save archive into named float32 arrays, interpreting the pickle as plain data
 * rather than executing what it names. The file is read whole into one string; read_zip maps
 * record names to byte ranges in it, and the Unpickler rebuilds the state dict from the data.pkl
 * record as a graph of Value nodes. A tensor node holds just a storage key, an offset, sizes and
 * strides, so read_torch_checkpoint looks up the matching data record, checks the view against it
 * and copies the floats out in C order. Every stage reports damage through one shared Fault, which
 * throws ModelError with the file path in front. The byte ranges index the file string and the
 * nodes belong to the Unpickler, so both must live until the copying ends.
 */
#include "ombrel/engines/gliner/torch_checkpoint.h"

#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include "ombrel/base/atomic_file.h"
#include "ombrel/engines/gliner/safetensors.h"

namespace ombrel::gliner {

namespace {

// A callable that throws ModelError prefixed with the text it was built with. Because the call
// operator is [[noreturn]], code after a failed check may rely on the condition, and a function
// may end in a call to it without returning a value.
class Fault {
  public:
    explicit Fault(std::string where) : where_(std::move(where)) {}
    [[noreturn]] void operator()(const std::string& what) const { throw ModelError(where_ + ": " + what); }

  private:
    std::string where_;
};

// Reads an n-byte little-endian number by walking from the highest byte down: the bytes 50 4b 05
// 06 give 0x06054b50. The position is compared with the size before the subtraction, which would
// otherwise wrap for a position past the end. n must be at most 8, or the high bytes are shifted
// out.
std::uint64_t le(const std::string& b, std::size_t at, int n, const Fault& fail) {
    if (at > b.size() || static_cast<std::size_t>(n) > b.size() - at) {
        fail(fmt::format("truncated at byte {}", at));
    }
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) {
        v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    }
    return v;
}

// Position and length of a record's raw bytes within the whole file, past its local header.
struct ZipEntry {
    std::size_t data = 0;
    std::size_t size = 0;
};

// Lists the records through the central directory at the end of the archive rather than by
// scanning local headers. Records must be stored uncompressed, so a range in the result can be
// read directly as the record's content. If a name occurs twice, the later directory entry
// replaces the earlier one.
std::map<std::string, ZipEntry> read_zip(const std::string& b, const Fault& fail) {
    // The end record takes at least 22 bytes; the subtractions of 22 below depend on this check.
    if (b.size() < 22) {
        fail("not a zip archive");
    }
    std::size_t eocd = std::string::npos;
    // The end record may be followed by a comment of up to 65535 bytes, so its signature is
    // searched backwards over that span. For a file of 100,000 bytes the search runs from 99,978
    // down to 34,443.
    const std::size_t lowest = b.size() > 22 + 65535 ? b.size() - 22 - 65535 : 0;
    // The start is one too high because the condition decrements p before the body runs. This form
    // also lets the unsigned counter reach 0 without wrapping.
    for (std::size_t p = b.size() - 22 + 1; p-- > lowest;) {
        if (le(b, p, 4, fail) == 0x06054b50) {
            eocd = p;
            break;
        }
    }
    if (eocd == std::string::npos) {
        fail("not a zip archive (no end of central directory)");
    }
    std::uint64_t count = le(b, eocd + 10, 2, fail);
    std::uint64_t cd_size = le(b, eocd + 12, 4, fail);
    std::uint64_t cd_off = le(b, eocd + 16, 4, fail);
    // Values at their maximum mean that the real ones may sit in a zip64 record. Its 20-byte
    // locator lies directly before the end record, hence the eocd >= 20 guard, and gives the
    // record's offset at byte 8. Without a locator the values are taken literally.
    if ((count == 0xFFFF || cd_size == 0xFFFFFFFF || cd_off == 0xFFFFFFFF) && eocd >= 20 &&
        le(b, eocd - 20, 4, fail) == 0x07064b50) {
        std::uint64_t z = le(b, eocd - 20 + 8, 8, fail);
        if (z > b.size() || le(b, static_cast<std::size_t>(z), 4, fail) != 0x06064b50) {
            fail("damaged zip64 directory");
        }
        count = le(b, static_cast<std::size_t>(z) + 32, 8, fail);
        cd_size = le(b, static_cast<std::size_t>(z) + 40, 8, fail);
        cd_off = le(b, static_cast<std::size_t>(z) + 48, 8, fail);
    }
    // The size is compared with what remains after the offset, so the sum cannot overflow. A
    // directory entry takes at least 46 bytes, which bounds the count: a directory of 460 bytes
    // can hold at most 10 entries.
    if (cd_off > b.size() || cd_size > b.size() - cd_off || count > cd_size / 46) {
        fail("central directory outside the file");
    }
    std::map<std::string, ZipEntry> out;
    std::size_t p = static_cast<std::size_t>(cd_off);
    for (std::uint64_t i = 0; i < count; ++i) {
        if (le(b, p, 4, fail) != 0x02014b50) {
            fail(fmt::format("damaged central directory entry {}", i));
        }
        const auto method = le(b, p + 10, 2, fail);
        std::uint64_t csize = le(b, p + 20, 4, fail);
        std::uint64_t usize = le(b, p + 24, 4, fail);
        const auto name_len = static_cast<std::size_t>(le(b, p + 28, 2, fail));
        const auto extra_len = static_cast<std::size_t>(le(b, p + 30, 2, fail));
        const auto comment_len = static_cast<std::size_t>(le(b, p + 32, 2, fail));
        std::uint64_t local = le(b, p + 42, 4, fail);
        if (p + 46 + name_len + extra_len > b.size()) {
            fail("central directory entry past the end");
        }
        std::string name = b.substr(p + 46, name_len);
        // zip64 extra field: the 0xFFFFFFFF values follow in the order usize, csize, offset.
        for (std::size_t e = p + 46 + name_len; e + 4 <= p + 46 + name_len + extra_len;) {
            const auto id = le(b, e, 2, fail);
            const auto len = static_cast<std::size_t>(le(b, e + 2, 2, fail));
            if (id == 0x0001) {
                // Only the fields that held 0xFFFFFFFF are present here, so q advances just past
                // those. If the local offset alone was replaced, it is the first value and is read
                // at e + 4.
                std::size_t q = e + 4;
                if (usize == 0xFFFFFFFF) {
                    usize = le(b, q, 8, fail);
                    q += 8;
                }
                if (csize == 0xFFFFFFFF) {
                    csize = le(b, q, 8, fail);
                    q += 8;
                }
                if (local == 0xFFFFFFFF) {
                    local = le(b, q, 8, fail);
                }
            }
            e += 4 + len;
        }
        // Tensor data is later copied straight from the file bytes, so method 0 (stored) is
        // required, with equal sizes.
        if (method != 0 || csize != usize) {
            fail(fmt::format("record {} is compressed (method {})", name, method));
        }
        if (local > b.size() || le(b, static_cast<std::size_t>(local), 4, fail) != 0x04034b50) {
            fail(fmt::format("record {}: damaged local header", name));
        }
        // The data starts after the 30 fixed bytes of the local header plus its own name and extra
        // field. Those two lengths are read again here because the local extra field may differ in
        // length from the one in the central directory.
        const std::size_t data = static_cast<std::size_t>(local) + 30 +
                                 static_cast<std::size_t>(le(b, static_cast<std::size_t>(local) + 26, 2, fail)) +
                                 static_cast<std::size_t>(le(b, static_cast<std::size_t>(local) + 28, 2, fail));
        if (data > b.size() || usize > b.size() - data) {
            fail(fmt::format("record {} runs past the end of the file", name));
        }
        out[name] = ZipEntry{data, static_cast<std::size_t>(usize)};
        p += 46 + name_len + extra_len + comment_len;
    }
    return out;
}

// ---- Pickle ---------------------------------------------------------------------------------

struct Value;
using Ref = std::shared_ptr<Value>;

// One pickle object of any kind; kind decides which fields have a meaning. Nodes are shared by
// reference, so a list or dict stored in the memo and filled afterwards shows its new items
// wherever it is referenced.
struct Value {
    enum class Kind { None, Bool, Int, Float, Str, Tuple, List, Dict, Global, Storage, Tensor, Mark };
    Kind kind = Kind::None;
    // The number of an Int, 0 or 1 for a Bool, and the declared element count for a Storage.
    std::int64_t i = 0;
    double f = 0;
    std::string s, s2;                         // Str; Global module/name; Storage type/key
    std::vector<Ref> items;                    // Tuple, List
    std::vector<std::pair<Ref, Ref>> entries;  // Dict, in insertion order
    // Tensor
    Ref storage;
    // The offset, like the strides below, counts elements rather than bytes.
    std::int64_t offset = 0;
    std::vector<std::int64_t> size, stride;
};

// A stack machine for the pickle opcodes that a state dict uses; any other opcode is an error. It
// keeps references to the pickle text and the Fault, so both must outlive it.
class Unpickler {
  public:
    Unpickler(const std::string& data, const Fault& fail) : d_(data), fail_(fail) {}
    Unpickler(const Unpickler&) = delete;
    Unpickler& operator=(const Unpickler&) = delete;
    // Values nest as deep as the file says (300 KB of one-element tuples is 100,000 levels), so
    // they must not free each other recursively: with every value still held here, each one's
    // children are dropped first, and then the values go one by one. This also frees cycles
    // that a hostile memo can build. Every value read from run() is empty afterwards.
    ~Unpickler() {
        for (const Ref& v : all_) {
            v->items.clear();
            v->entries.clear();
            v->storage.reset();
        }
    }

    // Executes opcodes until STOP and returns the value on top of the stack. The result stays
    // usable only while this object lives, because the destructor empties every node.
    Ref run() {
        while (true) {
            const auto op = static_cast<unsigned char>(byte());
            switch (op) {
                case 0x80:
                    byte();
                    break;  // PROTO
                case 0x95:
                    take(8);
                    break;   // FRAME
                case 'c': {  // GLOBAL
                    auto v = make(Value::Kind::Global);
                    v->s = line();
                    v->s2 = line();
                    push(global(v));
                    break;
                }
                case 0x93: {  // STACK_GLOBAL
                    // The name was pushed after the module, so it comes off first; the two
                    // declarators are evaluated from left to right.
                    Ref name = pop(), module = pop();
                    auto v = make(Value::Kind::Global);
                    v->s = str(module);
                    v->s2 = str(name);
                    push(global(v));
                    break;
                }
                case 'q':
                    // Storing in the memo leaves the value on the stack, hence top() and not
                    // pop().
                    memo_[num(1)] = top();
                    break;  // BINPUT
                case 'r':
                    memo_[num(4)] = top();
                    break;  // LONG_BINPUT
                case 0x94:
                    // The key is the number of entries so far: the first MEMOIZE stores under 0,
                    // the next under 1.
                    memo_[memo_.size()] = top();
                    break;  // MEMOIZE
                case 'h':
                    push(memo(num(1)));
                    break;  // BINGET
                case 'j':
                    push(memo(num(4)));
                    break;  // LONG_BINGET
                case ')':
                    push(make(Value::Kind::Tuple));
                    break;
                case ']':
                    push(make(Value::Kind::List));
                    break;
                case '}':
                    push(make(Value::Kind::Dict));
                    break;
                case '(':
                    push(make(Value::Kind::Mark));
                    break;
                case 't':
                    push(tuple(since_mark()));
                    break;
                case 0x85:
                    push(tuple(last(1)));
                    break;
                case 0x86:
                    push(tuple(last(2)));
                    break;
                case 0x87:
                    push(tuple(last(3)));
                    break;
                case 'a': {  // APPEND
                    Ref v = pop();
                    list(top())->items.push_back(v);
                    break;
                }
                case 'e': {  // APPENDS
                    auto vs = since_mark();
                    auto& items = list(top())->items;
                    items.insert(items.end(), vs.begin(), vs.end());
                    break;
                }
                case 's': {  // SETITEM
                    Ref v = pop(), k = pop();
                    dict(top())->entries.emplace_back(k, v);
                    break;
                }
                case 'u': {  // SETITEMS
                    auto vs = since_mark();
                    if (vs.size() % 2 != 0) {
                        fail_("odd SETITEMS");
                    }
                    for (std::size_t i = 0; i < vs.size(); i += 2) {
                        dict(top())->entries.emplace_back(vs[i], vs[i + 1]);
                    }
                    break;
                }
                case 'J':
                    // BININT is signed: the cast through int32 turns the bytes ff ff ff ff into
                    // -1, where the one- and two-byte forms below are unsigned.
                    push(integer(static_cast<std::int32_t>(num(4))));
                    break;
                case 'K':
                    push(integer(static_cast<std::int64_t>(num(1))));
                    break;
                case 'M':
                    push(integer(static_cast<std::int64_t>(num(2))));
                    break;
                case 0x8a: {  // LONG1
                    const auto n = num(1);
                    if (n > 8) {
                        fail_("integer too large");
                    }
                    std::string bytes = take(n);
                    std::int64_t v = 0;
                    for (std::size_t i = n; i-- > 0;) {
                        v = static_cast<std::int64_t>((static_cast<std::uint64_t>(v) << 8) |
                                                      static_cast<unsigned char>(bytes[i]));
                    }
                    // The number is little-endian two's complement, so a set top bit in a shorter
                    // form needs sign extension. The two bytes 00 ff read as 65280, and
                    // subtracting 65536 gives -256. With 8 bytes the conversion to int64 already
                    // carries the sign, and a shift by 64 would be undefined; zero bytes mean 0.
                    if (n > 0 && n < 8 && (static_cast<unsigned char>(bytes[n - 1]) & 0x80)) {
                        v -= static_cast<std::int64_t>(1) << (8 * n);
                    }
                    push(integer(v));
                    break;
                }
                case 0x88:
                    push(boolean(true));
                    break;
                case 0x89:
                    push(boolean(false));
                    break;
                case 'N':
                    push(make(Value::Kind::None));
                    break;
                case 'X':
                    push(string(take(num(4))));
                    break;
                case 0x8c:
                    push(string(take(num(1))));
                    break;
                case 0x8d:
                    push(string(take(num(8))));
                    break;
                case 'G': {  // BINFLOAT, big-endian
                    std::string bytes = take(8);
                    std::uint64_t bits = 0;
                    for (char c : bytes) {
                        bits = (bits << 8) | static_cast<unsigned char>(c);
                    }
                    auto v = make(Value::Kind::Float);
                    std::memcpy(&v->f, &bits, sizeof bits);
                    push(v);
                    break;
                }
                case 'Q':
                    push(persistent(pop()));
                    break;   // BINPERSID
                case 'R': {  // REDUCE
                    // The arguments lie above the callable on the stack, so they are popped first.
                    Ref args = pop(), fn = pop();
                    push(reduce(fn, args));
                    break;
                }
                case 'b':
                    pop();
                    break;  // BUILD: the state dict's _metadata, ignored
                case '.':
                    return pop();  // STOP
                default:
                    // byte() has already moved past the opcode, so pos_ - 1 is its position.
                    fail_(fmt::format("pickle opcode 0x{:02x} at byte {} is not supported", op, pos_ - 1));
            }
        }
    }

  private:
    char byte() {
        if (pos_ >= d_.size()) {
            fail_("pickle ends early");
        }
        return d_[pos_++];
    }
    // Copies the next n bytes. pos_ never exceeds the size of the text, so the subtraction cannot
    // wrap, and a huge length from the file is refused before anything is allocated.
    std::string take(std::uint64_t n) {
        if (n > d_.size() - pos_) {
            fail_("pickle ends early");
        }
        std::string out = d_.substr(pos_, static_cast<std::size_t>(n));
        pos_ += static_cast<std::size_t>(n);
        return out;
    }
    std::uint64_t num(int n) {
        std::string b = take(static_cast<std::uint64_t>(n));
        std::uint64_t v = 0;
        for (int i = n - 1; i >= 0; --i) {
            v = (v << 8) | static_cast<unsigned char>(b[static_cast<std::size_t>(i)]);
        }
        return v;
    }
    // Reads up to the next newline, which is consumed but not returned; GLOBAL stores its module
    // and name this way.
    std::string line() {
        auto end = d_.find('\n', pos_);
        if (end == std::string::npos) {
            fail_("pickle ends early");
        }
        std::string out = d_.substr(pos_, end - pos_);
        pos_ = end + 1;
        return out;
    }
    void push(Ref v) {
        if (stack_.size() > 1'000'000) {
            fail_("pickle stack too deep");
        }
        stack_.push_back(std::move(v));
    }
    // A mark counts as the bottom of the stack here, so an opcode that takes a fixed number of
    // values cannot reach below an open mark. Only since_mark() removes marks.
    Ref pop() {
        if (stack_.empty() || stack_.back()->kind == Value::Kind::Mark) {
            fail_("pickle stack underflow");
        }
        Ref v = stack_.back();
        stack_.pop_back();
        return v;
    }
    Ref top() {
        if (stack_.empty()) {
            fail_("pickle stack underflow");
        }
        return stack_.back();
    }
    Ref memo(std::uint64_t k) {
        auto it = memo_.find(k);
        if (it == memo_.end()) {
            fail_(fmt::format("pickle memo {} is unset", k));
        }
        return it->second;
    }
    // Takes everything above the nearest mark, and the mark itself. Values come off last first, so
    // the result is reversed to restore the order in which they were pushed.
    std::vector<Ref> since_mark() {
        std::vector<Ref> out;
        while (true) {
            if (stack_.empty()) {
                fail_("pickle mark missing");
            }
            Ref v = stack_.back();
            stack_.pop_back();
            if (v->kind == Value::Kind::Mark) {
                break;
            }
            out.push_back(v);
        }
        return {out.rbegin(), out.rend()};
    }
    // Pops n values and fills the result from the back, which keeps their pushed order.
    std::vector<Ref> last(std::size_t n) {
        std::vector<Ref> out(n);
        for (std::size_t i = n; i-- > 0;) {
            out[i] = pop();
        }
        return out;
    }
    // Every node must be created here: the destructor clears only what all_ lists, and a node
    // missing from it could bring back recursive freeing or leave a cycle alive.
    Ref make(Value::Kind k) {
        auto v = std::make_shared<Value>();
        v->kind = k;
        all_.push_back(v);
        return v;
    }
    Ref tuple(std::vector<Ref> items) {
        auto v = make(Value::Kind::Tuple);
        v->items = std::move(items);
        return v;
    }
    Ref integer(std::int64_t i) {
        auto v = make(Value::Kind::Int);
        v->i = i;
        return v;
    }
    Ref boolean(bool b) {
        auto v = make(Value::Kind::Bool);
        v->i = b ? 1 : 0;
        return v;
    }
    Ref string(std::string s) {
        auto v = make(Value::Kind::Str);
        v->s = std::move(s);
        return v;
    }
    Ref list(const Ref& v) {
        if (v->kind != Value::Kind::List) {
            fail_("APPEND to a non-list");
        }
        return v;
    }
    Ref dict(const Ref& v) {
        if (v->kind != Value::Kind::Dict) {
            fail_("SETITEM on a non-dict");
        }
        return v;
    }
    std::string str(const Ref& v) {
        if (v->kind != Value::Kind::Str) {
            fail_("expected a string in the pickle");
        }
        return v->s;
    }
    // Accepts Int alone; a Bool also uses the field i but is refused.
    std::int64_t int_of(const Ref& v) {
        if (v->kind != Value::Kind::Int) {
            fail_("expected an integer in the pickle");
        }
        return v->i;
    }
    std::vector<std::int64_t> ints(const Ref& v) {
        if (v->kind != Value::Kind::Tuple) {
            fail_("expected a tuple of integers in the pickle");
        }
        std::vector<std::int64_t> out;
        for (const auto& x : v->items) {
            out.push_back(int_of(x));
        }
        return out;
    }
    // The allow list for names in the pickle: OrderedDict, the tensor rebuild function, and torch
    // types ending in "Storage" with something before that suffix. Names are merely compared,
    // never imported. Other storage types, such as torch.HalfStorage, pass here and are refused
    // later if a tensor in the state dict uses them.
    Ref global(Ref g) {
        const std::string full = g->s + "." + g->s2;
        const bool storage = g->s == "torch" && g->s2.size() > 7 && g->s2.ends_with("Storage");
        if (full != "collections.OrderedDict" && full != "torch._utils._rebuild_tensor_v2" && !storage) {
            fail_(fmt::format("pickle refers to {}, which a state dict never needs", full));
        }
        return g;
    }
    // Turns a persistent id, the tuple ("storage", type, key, location, element count), into a
    // Storage node. The location at index 3 is ignored. No data is read yet: the key names the
    // record that read_torch_checkpoint looks up.
    Ref persistent(const Ref& pid) {
        if (pid->kind != Value::Kind::Tuple || pid->items.size() < 5 || str(pid->items[0]) != "storage" ||
            pid->items[1]->kind != Value::Kind::Global) {
            fail_("unexpected persistent id in the pickle");
        }
        auto v = make(Value::Kind::Storage);
        v->s = pid->items[1]->s2;
        v->s2 = str(pid->items[2]);
        v->i = int_of(pid->items[4]);
        return v;
    }
    // Imitates the two permitted calls. OrderedDict gives an empty dict whose entries arrive
    // through later SETITEM opcodes; its arguments are ignored. The tensor rebuild call keeps
    // storage, offset, size and stride, and drops any further arguments. A Storage global used as
    // a function ends in the failure below.
    Ref reduce(const Ref& fn, const Ref& args) {
        if (fn->kind != Value::Kind::Global || args->kind != Value::Kind::Tuple) {
            fail_("unexpected REDUCE in the pickle");
        }
        if (fn->s2 == "OrderedDict") {
            return make(Value::Kind::Dict);
        }
        if (fn->s2 == "_rebuild_tensor_v2" && args->items.size() >= 4 && args->items[0]->kind == Value::Kind::Storage) {
            auto t = make(Value::Kind::Tensor);
            t->storage = args->items[0];
            t->offset = int_of(args->items[1]);
            t->size = ints(args->items[2]);
            t->stride = ints(args->items[3]);
            return t;
        }
        fail_(fmt::format("unexpected call of {} in the pickle", fn->s2));
    }

    const std::string& d_;
    const Fault& fail_;
    std::size_t pos_ = 0;
    std::vector<Ref> stack_;
    std::map<std::uint64_t, Ref> memo_;
    // Holding a reference here also keeps values alive that have been popped and dropped.
    std::vector<Ref> all_;  // every value made, for the flat destruction above
};

}  // namespace

// Reads the whole archive and returns its tensors by name, each with its own copy of the data, so
// nothing in the result refers to the file contents or the pickle nodes.
std::map<std::string, CheckpointTensor> read_torch_checkpoint(const std::filesystem::path& path) {
    const Fault fail(path.string());
    auto content = read_file(path.string());
    if (!content) {
        fail("cannot read the file");
    }
    const std::string& b = *content;
    auto records = read_zip(b, fail);
    std::optional<std::string> prefix;
    for (const auto& [name, entry] : records) {
        // The suffix "/data.pkl" has 9 characters, so the first slash must be the one before
        // data.pkl: exactly one folder deep. The prefix keeps that slash: "archive/data.pkl" gives
        // "archive/".
        if (name.ends_with("/data.pkl") && name.find('/') == name.size() - 9) {
            prefix = name.substr(0, name.size() - 8);
        }
    }
    if (!prefix) {
        fail("no data.pkl record: not a torch.save archive");
    }
    const ZipEntry pkl = records.at(*prefix + "data.pkl");
    const std::string pickle = b.substr(pkl.data, pkl.size);
    // The pickle text is a named local declared earlier because the Unpickler only refers to it.
    Unpickler unpickler(pickle, fail);  // owns every value until the tensors are copied out
    Ref root = unpickler.run();
    if (root->kind != Value::Kind::Dict) {
        fail("the pickle is not a state dict");
    }
    std::map<std::string, CheckpointTensor> out;
    for (const auto& [k, v] : root->entries) {
        if (k->kind != Value::Kind::Str || v->kind != Value::Kind::Tensor) {
            fail("the state dict holds something other than named tensors");
        }
        const std::string& name = k->s;
        if (v->storage->s != "FloatStorage") {
            fail(fmt::format("tensor {}: {} is not supported, only float32", name, v->storage->s));
        }
        if (v->size.size() != v->stride.size()) {
            fail(fmt::format("tensor {}: size and stride differ in rank", name));
        }
        // A storage with key "0" under the prefix "archive/" is the record "archive/data/0".
        // Several tensors may share one storage, each with its own offset and strides.
        auto rec = records.find(*prefix + "data/" + v->storage->s2);
        if (rec == records.end()) {
            fail(fmt::format("tensor {}: storage {} is missing", name, v->storage->s2));
        }
        const std::int64_t storage_numel = static_cast<std::int64_t>(rec->second.size / sizeof(float));
        if (v->storage->i != storage_numel) {
            fail(fmt::format("tensor {}: storage holds {} floats, {} declared", name, storage_numel, v->storage->i));
        }
        // The furthest element the view reaches must lie inside the storage. Every product and
        // sum is checked: a stride written as a large integer must not wrap the reach back inside.
        if (v->offset < 0) {
            fail(fmt::format("tensor {}: bad storage offset", name));
        }
        std::int64_t numel = 1, reach = v->offset;
        for (std::size_t d = 0; d < v->size.size(); ++d) {
            // With no negative size, stride or offset, the last index in each dimension gives the
            // furthest element, so checking that one position covers the whole view.
            if (v->size[d] < 0 || v->stride[d] < 0 || v->size[d] > std::numeric_limits<std::int32_t>::max()) {
                fail(fmt::format("tensor {}: bad size or stride", name));
            }
            if (v->size[d] == 0) {
                numel = 0;
            } else {
                // The last index of a dimension adds (size - 1) * stride. Size {2, 3} with stride
                // {3, 1} and offset 0 reaches 0 + 3 + 2 = 5, so the storage needs at least 6
                // floats.
                std::int64_t step = 0;
                if (__builtin_mul_overflow(numel, v->size[d], &numel) ||
                    __builtin_mul_overflow(v->size[d] - 1, v->stride[d], &step) ||
                    __builtin_add_overflow(reach, step, &reach)) {
                    fail(fmt::format("tensor {}: shape or stride overflows", name));
                }
            }
        }
        // The reach alone does not limit the element count: a stride of 0 repeats elements without
        // moving. Comparing numel as well keeps the allocation below no larger than the storage;
        // an empty tensor has no reach to check.
        if (numel > storage_numel || (numel > 0 && reach >= storage_numel)) {
            fail(fmt::format("tensor {}: view reaches past its storage of {} floats", name, storage_numel));
        }
        CheckpointTensor t;
        t.shape = v->size;
        t.data.resize(static_cast<std::size_t>(numel));
        const char* base = b.data() + rec->second.data;
        // One counter per dimension. A scalar has no dimensions, so the vector is empty, numel is
        // 1 and the single element at the offset is copied.
        std::vector<std::int64_t> idx(v->size.size(), 0);
        for (std::int64_t n = 0; n < numel; ++n) {
            std::int64_t at = v->offset;
            for (std::size_t d = 0; d < idx.size(); ++d) {
                at += idx[d] * v->stride[d];
            }
            // memcpy is used because a record may start at any byte of the file, not necessarily
            // on a float boundary.
            std::memcpy(&t.data[static_cast<std::size_t>(n)], base + at * 4, sizeof(float));
            // Advances the index like an odometer, last dimension fastest, which yields C order
            // whatever the strides are. Size {2, 3} with stride {1, 2}, a transposed view, reads
            // elements 0, 2, 4, 1, 3, 5.
            for (std::size_t d = idx.size(); d-- > 0;) {
                if (++idx[d] < v->size[d]) {
                    break;
                }
                idx[d] = 0;
            }
        }
        out.emplace(name, std::move(t));
    }
    return out;
}

}  // namespace ombrel::gliner

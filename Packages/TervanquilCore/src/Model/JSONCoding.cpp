#include "TervanquilCore/Model/JSONCoding.hpp"
#include "TervanquilCore/Model/JSONArrayReader.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <istream>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tervanquil {

namespace {

// Integers arrive as JSON integers only: the parser below turns every number
// text that is exactly an integer ("443", "443.0", "4.43e2") into one, so a
// number that is still a real here ("443.0000000000000001", "1e-400", one
// beyond the 64-bit range) is no integer, however a double would round it.
template <class Int>
Int readInteger(const Json& json) {
    if (json.is_number_unsigned()) {
        auto value = json.get<std::uint64_t>();
        if (value <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return static_cast<Int>(value);
    } else if (json.is_number_integer()) {
        auto value = json.get<std::int64_t>();
        if (value >= std::numeric_limits<Int>::min() && value <= std::numeric_limits<Int>::max()) {
            return static_cast<Int>(value);
        }
    } else if (!json.is_number_float()) {
        throw DecodingError("Expected to decode an integer but found another type.");
    }
    throw DecodingError("Parsed JSON number <" + json.dump() + "> does not fit.");
}

// The integer a JSON number text denotes exactly, when a 64-bit integer
// (signed, or unsigned above the signed range) holds it. Worked out on the
// decimal digits, never through a double.
std::optional<Json> exactInteger(std::string_view text) {
    const bool negative = !text.empty() && text.front() == '-';
    if (negative) text.remove_prefix(1);
    std::string digits;
    long long exponent = 0;
    size_t i = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) digits += text[i];
    if (i < text.size() && text[i] == '.') {
        for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, --exponent) digits += text[i];
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        const bool down = i < text.size() && text[i] == '-';
        if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
        long long written = 0;
        // Far beyond any digit count, so saturating changes no answer.
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            written = std::min(written * 10 + (text[i] - '0'), 1'000'000'000LL);
        }
        exponent += down ? -written : written;
    }
    if (i != text.size()) return std::nullopt;
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
    if (digits.empty()) return Json(std::int64_t{0});
    while (digits.back() == '0') {
        digits.pop_back();
        ++exponent;
    }
    if (exponent < 0 || static_cast<long long>(digits.size()) + exponent > 20) return std::nullopt;
    unsigned __int128 magnitude = 0;
    for (char c : digits) magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
    for (long long k = 0; k < exponent; ++k) magnitude *= 10;
    constexpr auto signedMax = static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (magnitude > signedMax + 1) return std::nullopt;
        return Json(static_cast<std::int64_t>(-static_cast<__int128>(magnitude)));
    }
    if (magnitude <= signedMax) return Json(static_cast<std::int64_t>(magnitude));
    if (magnitude <= std::numeric_limits<std::uint64_t>::max()) return Json(static_cast<std::uint64_t>(magnitude));
    return std::nullopt;
}

// Builds the document as nlohmann's own parser does (a key given twice keeps
// its first place and its last value), but looks at the text of every number
// the lexer could not read as an integer. An object is made once, at its end,
// from its members gathered meanwhile: grown member by member it copied every
// member already in it, nested objects and all, at each step (its keys are
// const, so they cannot move). Those copies were most of the work of reading
// a long rules file, and on the daemon's one heap its readers queued at the
// lock for them. The gathering places stay from one document to the next, so
// a run of like documents reuses them.
class DocumentBuilder {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    // The next document goes to `root`.
    void begin(Json& root) {
        root_ = &root;
        depth_ = 0;
    }

    bool null() { return place(Json(nullptr)); }
    bool boolean(bool v) { return place(Json(v)); }
    bool number_integer(number_integer_t v) { return place(Json(v)); }
    bool number_unsigned(number_unsigned_t v) { return place(Json(v)); }
    bool number_float(number_float_t value, const string_t& text) {
        if (auto integer = exactInteger(text)) return place(std::move(*integer));
        return place(Json(value));
    }
    bool string(string_t& v) { return place(Json(v)); }
    bool binary(binary_t& v) { return place(Json(std::move(v))); }
    bool start_object(std::size_t) { return open(false); }
    bool start_array(std::size_t) { return open(true); }
    bool key(string_t& name) {
        levels_[depth_ - 1].members.emplace_back(name, Json());
        return true;
    }
    bool end_object() {
        auto& members = levels_[--depth_].members;
        Json object(Json::value_t::object);
        auto& made = object.get_ref<Json::object_t&>();
        made.reserve(members.size());
        for (auto& [name, value] : members) {
            if (auto [at, added] = made.emplace(std::move(name), std::move(value)); !added) at->second = std::move(value);
        }
        members.clear();
        return place(std::move(object));
    }
    bool end_array() { return place(std::move(levels_[--depth_].array)); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) { throw error; }

private:
    // An array is built in place (its elements move when it grows); an
    // object's members wait in `members` until it ends.
    struct Level {
        bool isArray = false;
        Json array;
        std::vector<std::pair<std::string, Json>> members;
    };

    bool open(bool isArray) {
        if (depth_ == levels_.size()) levels_.emplace_back();
        Level& level = levels_[depth_++];
        level.isArray = isArray;
        if (isArray) level.array = Json(Json::value_t::array);
        return true;
    }
    bool place(Json value) {
        if (depth_ == 0) {
            *root_ = std::move(value);
            return true;
        }
        Level& level = levels_[depth_ - 1];
        if (level.isArray)
            level.array.get_ref<Json::array_t&>().push_back(std::move(value));
        else
            level.members.back().second = std::move(value);
        return true;
    }

    Json* root_ = nullptr;
    std::size_t depth_ = 0;
    std::vector<Level> levels_;
};

// Hands each element of a top-level array to `element` as a document of its
// own, built as DocumentBuilder builds one, and drops it before the next:
// the whole document is never held. After the first element that fails,
// the rest of the text is only checked, so its errors still come first.
class ArrayReader {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    explicit ArrayReader(const std::function<void(const Json&)>& element) : element_(element) {}

    bool null() { return value([](DocumentBuilder& b) { return b.null(); }); }
    bool boolean(bool v) { return value([&](DocumentBuilder& b) { return b.boolean(v); }); }
    bool number_integer(number_integer_t v) { return value([&](DocumentBuilder& b) { return b.number_integer(v); }); }
    bool number_unsigned(number_unsigned_t v) {
        return value([&](DocumentBuilder& b) { return b.number_unsigned(v); });
    }
    bool number_float(number_float_t v, const string_t& text) {
        return value([&](DocumentBuilder& b) { return b.number_float(v, text); });
    }
    bool string(string_t& v) { return value([&](DocumentBuilder& b) { return b.string(v); }); }
    bool binary(binary_t& v) { return value([&](DocumentBuilder& b) { return b.binary(v); }); }
    bool start_object(std::size_t n) { return open(false, [&](DocumentBuilder& b) { return b.start_object(n); }); }
    bool start_array(std::size_t n) { return open(true, [&](DocumentBuilder& b) { return b.start_array(n); }); }
    bool key(string_t& v) { return !building() || builder_.key(v); }
    bool end_object() { return close([](DocumentBuilder& b) { return b.end_object(); }); }
    bool end_array() { return close([](DocumentBuilder& b) { return b.end_array(); }); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
        throw error;
    }

    // After the whole text was read.
    void finish() const {
        if (!array_) throw DecodingError("Expected to decode an array but found another type.");
        if (failure_) std::rethrow_exception(failure_);
    }

private:
    bool building() const { return building_; }

    // An element starts at depth 1 of an array, while none has failed.
    void begin() {
        if (array_ && depth_ == 1 && !failure_) {
            builder_.begin(current_);
            building_ = true;
        }
    }
    void ended() {
        if (!building() || depth_ != 1) return;
        building_ = false;
        try {
            element_(current_);
        } catch (...) {
            failure_ = std::current_exception();
        }
        current_ = Json();
    }

    template <class Event>
    bool value(Event event) {
        begin();
        if (building() && !event(builder_)) return false;
        ended();
        return true;
    }
    template <class Event>
    bool open(bool isArray, Event event) {
        if (depth_ == 0) array_ = isArray;
        begin();
        ++depth_;
        return !building() || event(builder_);
    }
    template <class Event>
    bool close(Event event) {
        --depth_;
        if (building() && !event(builder_)) return false;
        ended();
        return true;
    }

    const std::function<void(const Json&)>& element_;
    int depth_ = 0;
    bool array_ = false;
    Json current_;
    DocumentBuilder builder_;
    bool building_ = false;
    std::exception_ptr failure_;
};

template <class Input>
void readArray(Input&& input, const std::function<void(const Json&)>& element) {
    ArrayReader reader(element);
    try {
        Json::sax_parse(std::forward<Input>(input), &reader);
    } catch (const nlohmann::json::exception&) {
        throw DecodingError("The given data was not valid JSON.");
    }
    reader.finish();
}

// The workers of splitJSONArray(): runs wait in a short queue, so the
// reader stays at most a few runs ahead of the decoding.
class RunWorkers {
public:
    RunWorkers(unsigned count, const std::function<void(const JSONArrayRun&)>& decode)
        : decode_(decode), limit_(2 * std::max(count, 1u)) {
        for (unsigned i = 0; i < std::max(count, 1u); ++i) threads_.emplace_back([this] { work(); });
    }
    ~RunWorkers() {
        try {
            finish(true);
        } catch (...) {
            // Only on the way out of a failure of its own.
        }
    }
    RunWorkers(const RunWorkers&) = delete;
    RunWorkers& operator=(const RunWorkers&) = delete;

    // A run's text to fill, one that a worker is done with where there is
    // one: the same few blocks serve every run, where new ones would each
    // be mapped and unmapped again on every core.
    std::string fresh() {
        std::string text;
        {
            std::lock_guard guard(lock_);
            if (!spare_.empty()) {
                text = std::move(spare_.back());
                spare_.pop_back();
            }
        }
        text.clear();
        return text;
    }
    // False once a decoding failed: nothing more is worth reading.
    bool hand(std::size_t first, std::size_t count, std::string run) {
        std::unique_lock lock(lock_);
        room_.wait(lock, [this] { return waiting_.size() < limit_ || failure_; });
        if (failure_) return false;
        waiting_.push_back({first, count, std::move(run)});
        work_.notify_one();
        return true;
    }
    // Waits for the runs handed over, or drops them when `drop`; throws the
    // first failure.
    void finish(bool drop = false) {
        {
            std::lock_guard guard(lock_);
            if (drop) waiting_.clear();
            closed_ = true;
        }
        work_.notify_all();
        for (auto& thread : threads_) thread.join();
        threads_.clear();
        if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    }

private:
    void work() {
        for (;;) {
            Run run;
            {
                std::unique_lock lock(lock_);
                work_.wait(lock, [this] { return !waiting_.empty() || closed_; });
                if (waiting_.empty()) return;
                run = std::move(waiting_.front());
                waiting_.pop_front();
            }
            room_.notify_one();
            try {
                decode_(JSONArrayRun{run.first, run.count, run.text});
                std::lock_guard guard(lock_);
                spare_.push_back(std::move(run.text));
            } catch (...) {
                std::lock_guard guard(lock_);
                if (!failure_) failure_ = std::current_exception();
                waiting_.clear();
                room_.notify_all();
            }
        }
    }

    struct Run {
        std::size_t first = 0;
        std::size_t count = 0;
        std::string text;
    };

    const std::function<void(const JSONArrayRun&)>& decode_;
    const std::size_t limit_;
    std::mutex lock_;
    std::condition_variable work_, room_;
    std::deque<Run> waiting_;
    std::vector<std::string> spare_;
    bool closed_ = false;
    std::exception_ptr failure_;
    std::vector<std::thread> threads_;
};

bool jsonSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

} // namespace

std::optional<std::size_t> splitJSONArray(std::istream& input, std::size_t runBytes, unsigned workers,
                                          const std::function<bool(std::size_t)>& room,
                                          const std::function<void(const JSONArrayRun&)>& decode) {
    RunWorkers runs(workers, decode);
    enum class Place { before, inside, after } place = Place::before;
    int depth = 0;
    bool inString = false, escaped = false, filled = false;
    // The elements of the runs handed over, and the commas between those
    // of the run being read.
    std::size_t elements = 0, commas = 0;
    const auto start = [&] {
        std::string text = runs.fresh();
        text.reserve(runBytes + 65536);
        // Each run is kept as the text of an array of its elements, so the
        // decoding reads it as it stands.
        text += '[';
        return text;
    };
    std::string run = start();
    const auto hand = [&] {
        run += ']';
        const std::size_t first = elements, count = commas + 1;
        elements += count;
        if (!room(elements) || !runs.hand(first, count, std::move(run))) return false;
        run = start();
        filled = false;
        commas = 0;
        return true;
    };
    bool wellFormed = true;
    std::vector<char> block(65536);
    std::streambuf& source = *input.rdbuf();
    while (wellFormed) {
        const auto read = source.sgetn(block.data(), static_cast<std::streamsize>(block.size()));
        if (read <= 0) break;
        const char* const end = block.data() + read;
        // The text of the run not yet copied into it.
        const char* from = block.data();
        for (const char* c = block.data(); c != end && wellFormed; ++c) {
            if (place != Place::inside) {
                if (jsonSpace(*c)) continue;
                if (place == Place::before && *c == '[') {
                    place = Place::inside;
                    depth = 1;
                    from = c + 1;
                    continue;
                }
                wellFormed = false;
                break;
            }
            if (inString) {
                if (escaped) escaped = false;
                else if (*c == '\\') escaped = true;
                else if (*c == '"') inString = false;
                continue;
            }
            switch (*c) {
            case '"': inString = true; break;
            case '[':
            case '{': ++depth; break;
            case ']':
            case '}':
                if (--depth > 0) break;
                // The array's own end: its last run, unless it has none.
                run.append(from, c);
                place = Place::after;
                if (*c != ']' || (!filled && elements > 0)) wellFormed = false;
                else if (filled && !hand()) wellFormed = false;
                continue;
            case ',':
                if (depth != 1) break;
                if (run.size() + static_cast<std::size_t>(c - from) >= runBytes) {
                    run.append(from, c);
                    from = c + 1;
                    if (!filled || !hand()) wellFormed = false;
                    continue;
                }
                ++commas;
                break;
            default: break;
            }
            if (!jsonSpace(*c)) filled = true;
        }
        if (place == Place::inside) run.append(from, end);
    }
    if (place != Place::after) wellFormed = false;
    runs.finish(!wellFormed);
    if (!wellFormed) return std::nullopt;
    return elements;
}

void readJSONArray(std::string_view text, const std::function<void(const Json&)>& element) {
    readArray(text, element);
}

void readJSONArray(std::istream& input, const std::function<void(const Json&)>& element) {
    readArray(input, element);
}

Json parseJSON(std::string_view text) {
    try {
        Json document;
        DocumentBuilder builder;
        builder.begin(document);
        Json::sax_parse(text, &builder);
        return document;
    } catch (const nlohmann::json::exception&) {
        throw DecodingError("The given data was not valid JSON.");
    }
}

Json toJson(Date date) { return Json(formatISODate(date)); }
Json toJson(const UUID& id) { return Json(id.string()); }

void fromJson(const Json& json, std::string& out) {
    if (!json.is_string()) throw DecodingError("Expected to decode a string but found another type.");
    out = json.get<std::string>();
}

void fromJson(const Json& json, bool& out) {
    if (!json.is_boolean()) throw DecodingError("Expected to decode a Boolean but found another type.");
    out = json.get<bool>();
}

void fromJson(const Json& json, std::int32_t& out) { out = readInteger<std::int32_t>(json); }
void fromJson(const Json& json, std::int64_t& out) { out = readInteger<std::int64_t>(json); }

void fromJson(const Json& json, double& out) {
    if (!json.is_number()) throw DecodingError("Expected to decode a number but found another type.");
    out = json.get<double>();
}

void fromJson(const Json& json, Date& out) {
    std::string text;
    fromJson(json, text);
    auto date = parseISODate(text);
    if (!date) throw DecodingError("Expected date string to be ISO8601-formatted.");
    out = *date;
}

void fromJson(const Json& json, UUID& out) {
    std::string text;
    fromJson(json, text);
    auto id = UUID::parse(text);
    if (!id) throw DecodingError("Attempted to decode UUID from invalid UUID string.");
    out = *id;
}

ObjectReader::ObjectReader(const Json& json) : json_(json) {
    if (!json.is_object()) throw DecodingError("Expected to decode a dictionary but found another type.");
}

const Json* ObjectReader::find(std::string_view key) const {
    auto it = json_.find(key);
    if (it == json_.end() || it->is_null()) return nullptr;
    return &*it;
}

EnumCase readEnumCase(const Json& json, std::initializer_list<std::string_view> names) {
    if (!json.is_object()) throw DecodingError("Expected to decode a dictionary but found another type.");
    const Json* found = nullptr;
    size_t foundIndex = 0;
    int count = 0;
    size_t index = 0;
    for (auto name : names) {
        auto it = json.find(name);
        if (it != json.end()) {
            ++count;
            found = &*it;
            foundIndex = index;
        }
        ++index;
    }
    if (count != 1) throw DecodingError(std::string(kInvalidNumberOfKeys));
    if (!found->is_object()) throw DecodingError("Expected to decode a dictionary but found another type.");
    return {foundIndex, *found};
}

Json writeEnumCase(std::string_view name, Json values) {
    Json object = Json::object();
    object[std::string(name)] = std::move(values);
    return object;
}

} // namespace tervanquil

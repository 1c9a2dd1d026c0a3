/*
 * Builds the replies for the management members, the HTML setup page, the settings endpoint and a
 * wheel's disconnect. The Api methods read the request through Call, look wheels up by device
 * number in devices_ and return a finished Response. Settings travel in a SetupValues copy that a
 * PUT edits field by field; it reaches devices_ through apply_setup() only when no field failed.
 * release() also clears the holds clients have on a wheel, under two mutexes taken in a fixed
 * order.
 */
#include "management.hpp"

#include <variant>

#include "request.hpp"

namespace tavo::alpaca {
namespace detail {
namespace {

using nlohmann::json;

// Goes over the text once, so the ampersands it writes are not escaped again. Single quotes pass
// unchanged: the result fits element text and double-quoted attributes, not single-quoted ones.
std::string html_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The page's files: never framed, no script but its own, no guessing of types.
// A page's own inlined style sheet is allowed by its hash, and no other inline style.
void add_page_headers(Response &r, bool html, std::string_view style_hash = {}) {
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    r.headers.emplace_back("Cache-Control", "no-cache");
    // Files other than HTML stop here with the two headers above; the rest govern a page shown in
    // a browser.
    if (!html) return;
    // The hash comes without its prefix: "abc=" gives style-src 'self' 'sha256-abc=', and an empty
    // one leaves 'self' alone.
    const std::string inline_style =
        style_hash.empty() ? std::string() : " 'sha256-" + std::string(style_hash) + "'";
    r.headers.emplace_back("Content-Security-Policy",
                           "default-src 'self'; script-src 'self'; style-src 'self'" +
                               inline_style +
                               "; img-src 'self'; connect-src 'self'; object-src 'none'; "
                               "base-uri 'none'; form-action 'self'; frame-ancestors 'none'");
    // Says the same as frame-ancestors 'none' to browsers that do not know that directive.
    r.headers.emplace_back("X-Frame-Options", "DENY");
    r.headers.emplace_back("Referrer-Policy", "no-referrer");
}

// The settings document; the focus offsets one per slot when the slot count is known.
json setup_json(const SetupValues &values, int filter_count) {
    // A copy, so that fitting it to the wheel leaves the caller's values alone. With 3 slots, {10,
    // -5} is shown as 10, -5, 0, and a longer list is cut to its first three.
    auto offsets = values.focus_offsets;
    if (filter_count > 0) offsets.resize(static_cast<std::size_t>(filter_count), 0);
    return {{"DeviceNumber", values.device_number},
            {"Letter", values.letter ? std::string(1, *values.letter) : std::string("auto")},
            {"FocusOffsets", offsets}};
}

// "10,-5,0": the offsets, or why not.
std::variant<std::vector<int>, std::string> parse_offsets(std::string_view text, int count) {
    std::vector<int> out;
    while (true) {
        const auto comma = text.find(',');
        // Without a comma left, find() gives npos and substr() takes all the rest, so the last
        // item needs no case of its own. "10," leaves an empty text after the comma, which the
        // next round refuses as an empty offset.
        const std::string item = trimmed(text.substr(0, comma));
        const auto value = parse_int(item);
        if (!value)
            return (item.empty() ? std::string("an offset is empty")
                                 : shown(item) + " is not an integer") +
                   ": expected integers separated by commas";
        // Checked before the cast to int below: parse_int() clamps huge input to just outside
        // int32 rather than failing, so it is refused here as out of range.
        if (*value < -focus_offset_limit || *value > focus_offset_limit)
            return "offset " + std::to_string(*value) + " is outside -" +
                   std::to_string(focus_offset_limit) + ".." + std::to_string(focus_offset_limit);
        out.push_back(static_cast<int>(*value));
        // Ends the loop one item past the maximum, so a very long list cannot grow the vector
        // further; the size checks below then refuse it.
        if (out.size() > static_cast<std::size_t>(max_filter_count)) break;
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    // A count of 0 means the number of slots is not known yet; then only the overall maximum
    // applies.
    if (count > 0 && out.size() != static_cast<std::size_t>(count))
        return "expected " + std::to_string(count) + " offsets, one per filter, not " +
               std::to_string(out.size());
    if (out.size() > static_cast<std::size_t>(max_filter_count))
        return "more offsets than a wheel has filters (at most " +
               std::to_string(max_filter_count) + ")";
    return out;
}

}  // namespace

Response static_file(const Asset &asset) {
    Response r;
    r.content_type = std::string(asset.content_type);
    r.body = std::string(asset.body);
    add_page_headers(r, false);
    return r;
}

Response settings_reply(int status, const json &doc) {
    Response r;
    r.status = status;
    r.content_type = "application/json";
    // With the replace handler, invalid UTF-8 in a quoted value becomes a replacement character;
    // the default handler would throw.
    r.body = doc.dump(-1, ' ', false, json::error_handler_t::replace);
    // Joins the failures into one line, such as "FocusOffsets: an offset is empty...; Letter: must
    // be auto...". Every value under "errors" has to be a string, or get() throws.
    if (status != 200 && doc.contains("errors")) {
        for (const auto &[field, why] : doc["errors"].items())
            r.reason += (r.reason.empty() ? "" : "; ") + field + ": " + why.get<std::string>();
    }
    return r;
}

}  // namespace detail

using namespace detail;
using nlohmann::json;

Response Api::management(Call &call, const std::string &what) {
    json value;
    if (what == "apiversions") {
        value = json::array({1});
    } else if (what == "description") {
        value = {{"ServerName", info_.server_name},
                 {"Manufacturer", info_.manufacturer},
                 {"ManufacturerVersion", info_.version},
                 {"Location", info_.location}};
    } else if (what == "configureddevices") {
        value = json::array();
        for (const auto &device : devices_.list())
            value.push_back({{"DeviceName", device.name},
                             {"DeviceType", "FilterWheel"},
                             {"DeviceNumber", device.number},
                             {"UniqueID", device.unique_id}});
    } else {
        return text(400, "unknown management member " + shown(what));
    }
    // Comes after the name is matched, so a PUT to an unknown member gets 400 and not 405.
    if (call.put) return text(405, "management members take GET only");
    return succeeded(call, std::move(value));
}

// An answer as Alpaca shapes it, of a member that succeeded; with a Value unless null.
Response Api::succeeded(Call &call, nlohmann::json value) {
    Response response;
    response.content_type = "application/json";
    response.body = alpaca_document(call.client_transaction, next_transaction(), no_error, "",
                                    value.is_null() ? nullptr : &value);
    return response;
}

Response Api::setup(Call &call, std::optional<std::uint32_t> number) {
    if (call.put) return text(405, "setup pages take GET only");
    const auto page = web_asset("/index.html");
    if (!page) return text(404, "the page is not built into this server");
    // Named in the page itself, so that it says what it serves without its script.
    std::string summary = "<p>" + html_escape(info_.server_name) + " by " +
                          html_escape(info_.manufacturer) + ", version " +
                          html_escape(info_.version) + "</p>\n<ul>";
    for (const auto &d : devices_.list()) {
        // Without a number the page lists every wheel; with one, that wheel alone.
        if (number && d.number != *number) continue;
        summary += "<li>Filter wheel " + std::to_string(d.number) + ": " + html_escape(d.name) +
                   ", " + html_escape(d.wheel->description()) + " (unique ID " +
                   html_escape(d.unique_id) + ")</li>";
    }
    summary += "</ul>";
    if (!info_.settings_warning.empty())
        summary +=
            "\n<p class=\"failure\" role=\"alert\">" + html_escape(info_.settings_warning) + "</p>";
    if (number && !devices_.find(*number))
        return text(403, "no filterwheel device " + std::to_string(*number));
    std::string body(page->body);
    // Replaces the first occurrence of a mark only, and does nothing when the page lacks it.
    const auto fill = [&](std::string_view mark, const std::string &with) {
        if (const auto at = body.find(mark); at != std::string::npos)
            body.replace(at, mark.size(), with);
    };
    // Filled before the summary, so that a server or wheel name containing this mark is not taken
    // for it. The value is digits or nothing and needs no escaping.
    fill("{{device}}", number ? std::to_string(*number) : std::string());
    fill("{{summary}}", summary);
    Response response;
    response.content_type = "text/html; charset=utf-8";
    response.body = std::move(body);
    // The hash covers the page's inline style sheet as built, so the marks filled above must stay
    // outside that sheet, or browsers would refuse it.
    add_page_headers(response, true, page->style_hash);
    return response;
}

Response Api::settings(Call &call, std::uint32_t number) {
    const auto wheel = devices_.find(number);
    if (!wheel) return text(403, "no filterwheel device " + std::to_string(number));
    const int filter_count = wheel->filter_count();
    // A working copy: the PUT below changes this, and a refused request leaves the stored settings
    // as they were.
    SetupValues values = devices_.setup(number);
    if (!call.put) return settings_reply(200, setup_json(values, filter_count));

    // Errors are gathered over all fields, so one reply names every bad field.
    json errors = json::object();
    bool changed = false;
    if (const auto given = call.param("DeviceNumber")) {
        const auto wanted = parse_uint32(trimmed(*given));
        if (!wanted) {
            errors["DeviceNumber"] =
                "must be a whole number from 0 to 4294967295, not " + shown(*given);
        } else if (*wanted != number && !devices_.number_free(*wanted)) {
            errors["DeviceNumber"] =
                "device number " + std::to_string(*wanted) + " belongs to another wheel";
        } else {
            // Sending the current number again does not count as a change, whereas a valid Letter
            // or FocusOffsets does even when equal to the stored one.
            changed |= *wanted != values.device_number;
            values.device_number = *wanted;
        }
    }
    if (const auto given = call.param("Letter")) {
        const std::string letter = trimmed(*given);
        if (iequals(letter, "auto")) {
            values.letter.reset();
            changed = true;
        } else if (letter.size() == 1 && (letter[0] & ~0x20) >= 'A' && (letter[0] & ~0x20) <= 'K') {
            values.letter = static_cast<char>(letter[0] & ~0x20);
            changed = true;
        } else {
            errors["Letter"] = "must be auto or a wheel letter from A to K, not " + shown(*given);
        }
    }
    if (const auto given = call.param("FocusOffsets")) {
        auto parsed = parse_offsets(*given, wheel->filter_count());
        if (auto *why = std::get_if<std::string>(&parsed)) {
            errors["FocusOffsets"] = *why;
        } else {
            values.focus_offsets = std::get<std::vector<int>>(std::move(parsed));
            changed = true;
        }
    }
    if (!errors.empty()) return settings_reply(400, {{"ok", false}, {"errors", errors}});
    // A PUT with none of the three fields saves nothing and is answered with the current settings.
    if (changed) {
        if (const auto error = devices_.apply_setup(number, values))
            return settings_reply(500, {{"ok", false}, {"errors", {{"settings", *error}}}});
    }
    // Read back under the new number, since apply_setup() was given the old one to find the wheel
    // and may have renumbered it.
    json doc = setup_json(devices_.setup(values.device_number), filter_count);
    doc["ok"] = true;
    return settings_reply(200, doc);
}

Response Api::release(Call &call, std::uint32_t number) {
    if (!call.put) return text(405, "disconnect takes PUT only");
    const auto wheel = devices_.find(number);
    if (!wheel) return text(403, "no filterwheel device " + std::to_string(number));
    {
        // Held over both steps, so that no other holder of this mutex runs between the clearing of
        // the holds and the disconnect. Take it before holds_mutex_; the opposite order elsewhere
        // could deadlock.
        std::lock_guard order(transition_mutex_);
        {
            std::lock_guard lock(holds_mutex_);
            // Drops every client's hold, not just the caller's. The inner lock ends before
            // disconnect(), so holds_mutex_ is not kept during that call.
            holds_[wheel.get()].clients.clear();
        }
        wheel->disconnect();
    }
    return succeeded(call, nullptr);
}

}  // namespace tavo::alpaca

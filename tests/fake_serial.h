// A serial library that records every call and plays back scripted bytes.
#pragma once

#include "serial_library.h"

#include <algorithm>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct FakeSerial : SerialLibrary {
    std::vector<std::string> calls;   // every call but the poll's
    std::deque<std::int16_t> script;  // what READBYTE gives; -1 once it is empty
    int reads = 0, lineReads = 0;     // the poll's calls
    std::int16_t openResult = 1;
    std::optional<std::string> errorText = std::string();
    std::int16_t cts = 0, dsr = 0, dcd = 0, ri = 0; // 0 while the port is lost, as the library gives
    std::int16_t sendResult = 1, lineResult = 1;     // what SENDSTRING and DTR/RTS give
    // What PORTSTATE gives: follows OPENCOM and CLOSECOM; a test sets 2 for a
    // lost port, or nothing for a library without the routine.
    std::optional<std::int16_t> portState = 0;
    std::vector<std::string> sent; // each SENDSTRING's text and each SENDBLOCK's bytes
    // What SENDBLOCK gives, and what TXPENDING gives (less what the far end
    // took, see drain); nothing for a library without the routine.
    std::optional<std::int16_t> blockResult = 1;
    std::optional<std::size_t> pending = 0;
    bool pendingGrows = false; // what is sent waits in `pending` until drain()
    int pendingReads = 0;      // TXPENDING's calls, which are not in `calls`

    // The far end took `n` of what waits.
    void drain(std::size_t n) {
        if (pending)
            *pending -= std::min(*pending, n);
    }
    // Every byte sent, in order.
    std::string sentBytes() const {
        std::string all;
        for (const auto &s : sent)
            all += s;
        return all;
    }
    // What READTIMED serves, block by block (bytes and their arrival time; a
    // block longer than the call's size in pieces of the same time); nothing
    // for a library without the routine.
    std::optional<std::deque<std::pair<std::string, std::int64_t>>> timed;

    std::int16_t OPENCOM(const std::string &s) override {
        if (portState)
            portState = openResult == 1 ? 1 : 0;
        return note("OPENCOM(" + s + ")", openResult);
    }
    std::int16_t CLOSECOM() override {
        if (portState)
            portState = 0;
        return note("CLOSECOM", 1);
    }
    bool offers(std::string_view routine) override {
        if (routine == "SENDBLOCK")
            return blockResult.has_value();
        if (routine == "TXPENDING")
            return pending.has_value();
        if (routine == "READTIMED")
            return timed.has_value();
        return routine != "READBLOCK";
    }
    std::int16_t SENDSTRING(const std::string &t) override {
        if (sendResult == 1)
            queued(t.size());
        sent.push_back(t);
        return note("SENDSTRING", sendResult);
    }
    std::optional<std::int16_t> SENDBLOCK(const std::uint8_t *bytes, std::size_t size) override {
        if (!blockResult)
            return std::nullopt;
        if (*blockResult == 1)
            queued(size);
        sent.emplace_back(reinterpret_cast<const char *>(bytes), size);
        return note("SENDBLOCK", *blockResult);
    }
    std::optional<std::size_t> TXPENDING() override {
        ++pendingReads;
        if (pending && portState == 2)
            return std::size_t(0); // a lost port's queue is gone
        return pending;
    }
    std::int16_t READBYTE() override {
        ++reads;
        if (script.empty())
            return -1;
        const std::int16_t v = script.front();
        script.pop_front();
        return v;
    }
    std::optional<std::size_t> READTIMED(std::uint8_t *buffer, std::size_t size, std::int64_t &when) override {
        if (!timed)
            return std::nullopt;
        ++reads;
        while (!timed->empty() && timed->front().first.empty())
            timed->pop_front();
        if (timed->empty() || size == 0)
            return 0;
        auto &[bytes, at] = timed->front();
        const std::size_t n = std::min(size, bytes.size());
        std::copy_n(bytes.data(), n, buffer);
        when = at;
        bytes.erase(0, n);
        if (bytes.empty())
            timed->pop_front();
        return n;
    }
    std::optional<std::int16_t> GATHER(std::int16_t on) override {
        return note("GATHER(" + std::to_string(on) + ")", 1);
    }
    std::int16_t DTR(std::int16_t l) override { return note("DTR(" + std::to_string(l) + ")", lineResult); }
    std::int16_t RTS(std::int16_t l) override { return note("RTS(" + std::to_string(l) + ")", lineResult); }
    // What SENDBREAK gives; nothing for a library without the routine.
    std::optional<std::int16_t> breakResult = 1;
    std::optional<std::int16_t> SENDBREAK(std::int16_t ms) override {
        if (!breakResult)
            return std::nullopt;
        return note("SENDBREAK(" + std::to_string(ms) + ")", *breakResult);
    }
    std::int16_t CTS() override { return ++lineReads, input(cts); }
    std::int16_t DSR() override { return ++lineReads, input(dsr); }
    std::int16_t DCD() override { return ++lineReads, input(dcd); }
    std::int16_t RI() override { return ++lineReads, input(ri); }
    std::optional<std::string> ERRORTEXT() override {
        calls.push_back("ERRORTEXT");
        return errorText;
    }

    std::optional<std::int16_t> PORTSTATE() override { return portState; }

    std::int16_t input(std::int16_t level) const { return portState == 2 ? 0 : level; }
    void queued(std::size_t n) {
        if (pending && pendingGrows)
            *pending += n;
    }
    std::int16_t note(std::string call, std::int16_t result) {
        calls.push_back(std::move(call));
        return result;
    }
};

#include "run/dual_output.h"

#include <ctime>
#include <string>

namespace {
constexpr std::string_view Message_Table[] = {
    "",
#define NORVANE_MESSAGE(id, text) text,
#include "resources/messages.def"
#undef NORVANE_MESSAGE
};
constexpr int64_t Flush_Interval_Ms = 100;
}  // namespace

void Dual_Output::Write(std::string_view text) {
  if (!text.empty()) last_char_ = text.back();
  if (console_ != nullptr) console_->write(text.data(), static_cast<std::streamsize>(text.size()));
  if (log_ != nullptr) log_->write(text.data(), static_cast<std::streamsize>(text.size()));
}

Dual_Output& Dual_Output::Text(std::string_view text) {
  Write(text);
  return *this;
}

Dual_Output& Dual_Output::End_Line() {
  last_char_ = '\n';
  if (console_ != nullptr) console_->put('\n').flush();
  if (log_ != nullptr) log_->put('\n').flush();
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  last_flush_ms_ = int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
  return *this;
}

Dual_Output& Dual_Output::Flag(bool value) { return Text(value ? "TRUE" : "FALSE"); }

Dual_Output& Dual_Output::Char(char c) { return Text(std::string_view(&c, 1)); }

Dual_Output& Dual_Output::Number(int32_t value) { return Text(std::to_string(value)); }

Dual_Output& Dual_Output::Progress(char c) {
  // A dot per kilobyte of a download: straight into the buffers, past the streams' checks.
  last_char_ = c;
  if (console_ != nullptr) console_->rdbuf()->sputc(c);
  if (log_ != nullptr) log_->rdbuf()->sputc(c);
  // The coarse clock is read in a few nanoseconds; its few milliseconds of grain do not matter
  // for a flush every 100 ms.
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  const int64_t now_ms = int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
  if (now_ms - last_flush_ms_ >= Flush_Interval_Ms) {
    if (console_ != nullptr) console_->flush();
    last_flush_ms_ = now_ms;
  }
  return *this;
}

std::string_view Message_Text(int id) {
  constexpr int count = static_cast<int>(std::size(Message_Table));
  return id > 0 && id < count ? Message_Table[id] : std::string_view();
}

int Print_Message(Dual_Output& out, int id, int code) {
  out.Text(Message_Text(id)).End_Line();
  return code;
}

int Print_Unknown_Symbol(Dual_Output& out, std::string_view key) {
  out.Text("Error: unknow symbol in parameter ").Text(key).End_Line();
  return 10;
}

#include "run/dual_output.h"

#include <string>

namespace {
constexpr std::string_view Message_Table[] = {
    "",
#define NORVANE_MESSAGE(id, text) text,
#include "resources/messages.def"
#undef NORVANE_MESSAGE
};
constexpr auto Flush_Interval = std::chrono::milliseconds(100);
}  // namespace

void Dual_Output::Write(std::string_view text) {
  if (console_ != nullptr) console_->write(text.data(), static_cast<std::streamsize>(text.size()));
  if (log_ != nullptr) log_->write(text.data(), static_cast<std::streamsize>(text.size()));
}

Dual_Output& Dual_Output::Text(std::string_view text) {
  Write(text);
  return *this;
}

Dual_Output& Dual_Output::End_Line() {
  if (console_ != nullptr) console_->put('\n').flush();
  if (log_ != nullptr) log_->put('\n').flush();
  last_flush_ = std::chrono::steady_clock::now();
  return *this;
}

Dual_Output& Dual_Output::Flag(bool value) { return Text(value ? "TRUE" : "FALSE"); }

Dual_Output& Dual_Output::Char(char c) { return Text(std::string_view(&c, 1)); }

Dual_Output& Dual_Output::Number(int32_t value) { return Text(std::to_string(value)); }

Dual_Output& Dual_Output::Progress(char c) {
  Char(c);
  auto now = std::chrono::steady_clock::now();
  if (now - last_flush_ >= Flush_Interval) {
    if (console_ != nullptr) console_->flush();
    last_flush_ = now;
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

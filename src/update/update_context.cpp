/*
 * Prints the console lines that the update stages share and keeps ctx.line_open in step with them.
 * Begin_Line leaves a line open, Finish_Line closes it, and Report_Local_Failure closes one left
 * open before printing its error. Retry_Wait decides on a retry and extends the open line, but
 * leaves the waiting to its caller.
 */
#include "update/update_context.h"

#include "platform/text.h"
#include "update/run_notes.h"

void Begin_Line(Update_Context& ctx, std::string_view text) {
  ctx.out.Text(text);
  ctx.line_open = true;
}

void Finish_Line(Update_Context& ctx, std::string_view text) {
  ctx.out.Text(text).End_Line();
  ctx.line_open = false;
}

int Report_Local_Failure(Update_Context& ctx, const Local_File_Error& error) {
  if (ctx.line_open) ctx.out.End_Line();
  ctx.line_open = false;
  ctx.out.Text("Error: ").Text(error.what()).End_Line();
  // ctx.current must be null or point to a live record, since the reason is written through it.
  if (ctx.current != nullptr) {
    Note_Failed(ctx.current, ACTION_FAILED, error.what());
  } else {
    ctx.record.error = error.what();
  }
  return 3;
}

int Print_Failure(Update_Context& ctx, int id, int code, const std::string& reason) {
  // Code 0: a location of the list stage failed, and the next may still serve the run.
  if (code == 0) ctx.out.Set_Priority(PRIORITY_WARNING);
  if (ctx.options.Reasons) {
    Print_Message(ctx.out, id, code, reason);
  } else if (ctx.out.Journal()) {
    Print_Message_Console_Reason(ctx.out, id, code, reason);
  } else {
    Print_Message(ctx.out, id, code);
  }
  ctx.out.Auto_Priority();
  return code;
}

void Print_Size(Update_Context& ctx, int64_t length) {
  if (!ctx.options.PrintSize) return;
  // Full kilobytes plus one: 0 to 1023 bytes show 1, 1024 bytes show 2.
  const int64_t figure = length / 1024 + 1;
  ctx.out.Text("[").Text(Decimal(figure)).Text(" kb] ");
}

void Print_Retry(Update_Context& ctx, int retry) {
  const std::string text = "(retry " + std::to_string(retry) + ") ";
  // After "50% " this adds "(retry 1) ", after "50%" it adds " (retry 1) ".
  ctx.out.Text(ctx.out.Last_Char() == ' ' ? text : " " + text);
}

std::optional<std::chrono::milliseconds> Retry_Wait(Update_Context& ctx,
                                                    const Transfer_Failure& failure, int& retries,
                                                    int& shown) {
  // The policy is asked about the coming retry, so with retries at 0 it gets 1. Both refusals
  // return before either counter or the line changes.
  const std::optional<int64_t> wait = ctx.retry.Wait_Before(retries + 1, failure);
  if (!wait) return std::nullopt;
  // A wait that would end after the run's deadline is not made: the failure stands.
  if (std::chrono::steady_clock::now() + std::chrono::milliseconds(*wait) >= ctx.run_deadline) {
    return std::nullopt;
  }
  ++retries;
  // The two counters are separate: with retries at 0 and shown at 2, the line says "(retry 3)"
  // while retries becomes 1.
  Print_Retry(ctx, ++shown);
  return std::chrono::milliseconds(*wait);
}

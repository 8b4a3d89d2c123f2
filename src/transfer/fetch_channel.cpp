#include "transfer/fetch_channel.h"

#include <thread>

#include "platform/local_file_error.h"
#include "transfer/resume.h"

namespace {
// A note holds a few short lines; anything longer is no note of ours.
constexpr size_t NOTE_LIMIT = 4096;
// Reads from the stream take what it holds in one go; the dots do not depend on their size.
constexpr size_t READ_BYTES = 16 * 1024;

bool Checked(const Download_Expect& expect) { return expect.crc != 0 || expect.sha256; }

void Write_Note(Temp_Dir& temp, const Fetch_Job& job, const File_Version& version) {
  const std::string name = Resume_Note_Name(job.name);
  const std::string text =
      Can_Prove(version) && Checked(job.expect) ? Format_Resume_Note({job.list, version}) : "";
  // A note that cannot be written only costs the next run the bytes already here.
  if (text.empty() || temp.Write_Note(name, text) != 0) temp.Remove(name);
}
}  // namespace

Continuation Next_Continuation(const Fetch_Job& job) {
  if (!job.sink || job.sink->Finished() || job.sink->Bytes() == 0) return Continuation();
  if (!Can_Prove(job.version) || !Checked(job.expect)) return Continuation();
  Continuation from;
  from.offset = job.sink->Bytes();
  from.version = job.version;
  return from;
}

void Take_Up_Partial(Temp_Dir& temp, Fetch_Job& job) {
  job.taken_up = true;
  if (!job.keep_note || !Checked(job.expect)) return;
  const std::string name = Resume_Note_Name(job.name);
  std::string text;
  Resume_Note note;
  if (!temp.Read_Note(name, NOTE_LIMIT, text) || !Parse_Resume_Note(text, note) ||
      note.list != job.list || !Can_Prove(note.version)) {
    temp.Remove(name);
    return;
  }
  std::unique_ptr<Download_Sink> sink = Download_Sink::Continue(temp, job.name, job.expect);
  if (!sink || sink->Bytes() == 0 ||
      (note.version.size >= 0 && sink->Bytes() > note.version.size)) {
    temp.Remove(name);
    return;
  }
  job.sink = std::move(sink);
  job.version = note.version;
}

void Prepare_Sink(Temp_Dir& temp, Fetch_Job& job, Open_Form form, const File_Version& version) {
  const bool keeps_bytes = job.sink && !job.sink->Finished();
  if (form != OPEN_WHOLE && keeps_bytes) {
    job.continued = true;
    if (job.version.size < 0) job.version.size = version.size;
    return;
  }
  if (keeps_bytes) {
    job.sink->Restart();
  } else {
    job.sink = std::make_unique<Download_Sink>(temp, job.name, job.expect);
  }
  job.continued = false;
  job.version = version;
  if (job.keep_note) {
    Write_Note(temp, job, version);
  } else {
    // Left by a run that kept notes: it speaks of bytes that are gone now.
    temp.Remove(Resume_Note_Name(job.name));
  }
}

void Drop_Note(Temp_Dir& temp, const Fetch_Job& job) {
  if (job.keep_note) temp.Remove(Resume_Note_Name(job.name));
}

int Serial_Channel::Open(Fetch_Job& job, Freshness freshness) {
  if (!job.taken_up) Take_Up_Partial(temp_, job);
  source_.Set_Freshness(freshness);
  if (job.requests++ == 0) job.started = std::chrono::steady_clock::now();
  const int opened = source_.Open_From(job.remote_name, Next_Continuation(job));
  // A file that goes no further than its answer ends here.
  job.ended = std::chrono::steady_clock::now();
  return opened;
}

int64_t Serial_Channel::Length(Fetch_Job&) { return source_.Get_Length(); }

const Transfer_Failure& Serial_Channel::Last_Failure(Fetch_Job&) {
  return source_.Last_Failure();
}

bool Serial_Channel::Came_Through_Proxy(Fetch_Job&) { return source_.Came_Through_Proxy(); }

Download_Result Serial_Channel::Download(Fetch_Job& job, Dual_Output& out) {
  Prepare_Sink(temp_, job, source_.Form(), source_.Version());
  Download_Sink& sink = *job.sink;
  Source_File* stream = source_.Get_Stream();
  // What a progress bar counts towards: the size expected, else the whole file's length.
  const int64_t total = job.expect.size >= 0 ? job.expect.size : source_.Get_Length();
  out.Transfer_Progress(sink.Bytes(), total);
  auto dots = [&] {
    for (int due = sink.Take_Dots(); due > 0; --due) out.Progress('.');
    out.Transfer_Progress(sink.Bytes(), total);
  };
  try {
    if (source_.Form() != OPEN_COMPLETE && stream != nullptr) {
      char block[READ_BYTES];
      for (;;) {
        const size_t count = stream->Read(block, sizeof block);
        if (count == 0) break;
        job.received += static_cast<int64_t>(count);
        const bool more = sink.Write(block, count);
        dots();
        if (!more) break;
      }
    }
    // The bytes of a partial taken over count as well.
    dots();
  } catch (const Local_File_Error&) {
    job.ended = std::chrono::steady_clock::now();
    // Up to the end of the chunk that could not be written.
    dots();
    throw;
  } catch (...) {
    job.ended = std::chrono::steady_clock::now();
    throw;
  }
  source_.Close();
  job.ended = std::chrono::steady_clock::now();
  return sink.Finish();
}

void Serial_Channel::Close(Fetch_Job&) { source_.Close(); }

int Serial_Channel::File_Time(Fetch_Job& job, SYSTEMTIME& time) {
  source_.Name = job.remote_name;
  return source_.Get_File_Time(time);
}

void Serial_Channel::Wait(std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); }

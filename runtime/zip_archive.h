// A zip archive read from any TStream (a file, or memory) through minizip's unzip
// interface: the entries are listed in central-directory order, found by name and
// opened as TZipStream objects that inflate on the fly.
//
// The archive opens on its first use and stays open until it is destroyed; the
// destructor closes the archive stream (its Close). A stream that is not a zip
// archive makes every operation fail (false, 0 or null). Positions are minizip's
// offsets of the entries' central-directory records, except 1, which always stands
// for the first entry. Encrypted entries are not read: ExtractAt gives none.
//
// Only one entry is open at a time: ExtractAt ends the entry of a TZipStream still
// open on the archive (that stream then fails its reads), and so does destroying the
// archive. Moving to another entry (GetAt, GetNext, Find) while a stream is open does
// not change what the stream reads. The archive, its stream and its TZipStreams are
// used by one thread.
#ifndef RUNTIME_ZIP_ARCHIVE_H
#define RUNTIME_ZIP_ARCHIVE_H

#include "runtime/archive.h"

namespace QUIB {

class TZipStream;

class QUIB_API TZipArchive : public TArchive {
 public:
  // The stream must outlive the archive; nothing is read yet.
  explicit TZipArchive(TStream& stream);
  ~TZipArchive() override;
  TZipArchive(const TZipArchive&) = delete;
  TZipArchive& operator=(const TZipArchive&) = delete;

  // Opens the archive when it is not open yet; true when it is open.
  bool Init();

  int GetCount() override;
  POSITION GetHeadPosition() override;
  bool GetAt(POSITION pos, TFileInfo& info) override;
  bool GetNext(POSITION& pos, TFileInfo& info) override;
  // Compares the stored names byte for byte with name in the system encoding.
  POSITION Find(const char16_t* name) override;
  // A new TZipStream (see zip_stream.h): the owner ends it with its Close and never
  // deletes it. Null when the entry is encrypted, cannot be reached or opened, or memory
  // runs out.
  TStream* ExtractAt(POSITION pos) override;

  // Makes pos the current entry: null fails; a position that is no entry of this
  // archive fails.
  bool SetCurrentPosition(POSITION pos) const;
  // The current entry's position; null when there is none.
  POSITION GetCurrentPosition() const;
  // The current entry: its name (UTF-8, cut to 255 bytes), the directory attribute,
  // the uncompressed size, and its MS-DOS time as local time in all three times.
  bool GetCurrentFileInfo(TFileInfo& info) const;

 private:
  friend class TZipStream;
  void StreamClosed(TZipStream* stream);

  TStream& m_stream;
  void* m_handle;           // minizip's archive handle, null until opened
  TZipStream* m_openStream;  // the stream reading the open entry, if any
};

}  // namespace QUIB

#endif  // RUNTIME_ZIP_ARCHIVE_H

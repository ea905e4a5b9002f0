// QUIB::TCmdLine: program arguments parsed into options and plain arguments, in the
// manner of getopt with long options. Options are described by a getopt-style option
// string ("ab:c::": a takes no value, b requires one, c takes an optional one)
// or by a table of SMapEntry rows with long names. Short options may be clustered
// (-abc), a value may follow its option in the same argument (-ovalue) or as the next
// argument, "--name" selects an option by its long name (there is no "--name=value"
// form), and "--" ends the options. Unknown options are ignored. Texts are taken in the
// system encoding and kept as UTF-16.
//
// Exported for host programs. A parser object is used by one thread; the results it
// lends (GetOptions, GetArgs, the Lookup* rows) are valid until its next Parse.
#ifndef RUNTIME_CMD_LINE_H
#define RUNTIME_CMD_LINE_H

#include "runtime/array2.h"
#include "runtime/bstr.h"
#include "runtime/typed_containers.h"

namespace QUIB {

class QUIB_API TCmdLine : public TQuibAllocated {
 public:
  enum EValueFlags : unsigned int { kNoValue = 0, kRequiresValue = 1, kOptionalValue = 2 };

  // One option of a table; a table ends with a row whose key is 0.
  struct SMapEntry {
    int key;               // for a short option its character code
    const char* longName;  // the name used after "--"; "" (or null) for none
    unsigned int flags;    // EValueFlags
  };

  // One parsed option; value is empty when none was given.
  struct SOption {
    int key;
    TBstr value;
  };

  // spec (getopt style) and table are the caller's and must outlive the parser. The
  // flags word is kept and has no effect.
  TCmdLine(const char* spec, unsigned int flags);
  TCmdLine(const SMapEntry* table, unsigned int flags);
  ~TCmdLine();
  TCmdLine(const TCmdLine&) = delete;
  TCmdLine& operator=(const TCmdLine&) = delete;

  // Parses argv[1] .. argv[argc - 1]. False only when memory runs out.
  bool Parse(int argc, char** argv);
  // Splits one text into arguments and parses them: spaces separate arguments outside
  // quotes; a single or double quote opens a section that the next quote of the same
  // kind closes (an unclosed one runs to the end), within which spaces and the other
  // quote are plain characters; the quotes are dropped and the argument goes on after
  // a closing quote. Leading and trailing spaces give no argument. False when memory
  // runs out.
  bool Parse(const char* commandLine);

  // The parsed options in order of appearance, and the plain arguments in order.
  const TArray2<SOption>& GetOptions() const { return m_options; }
  const TBstrArray& GetArgs() const { return m_args; }

  // True when the option was given at least once.
  bool GetOption(int key) const;
  // The value of its first occurrence; when absent, value is emptied and false.
  bool GetOption(int key, TBstr& value) const;
  // values is emptied and receives the values of all occurrences in order; false when
  // there is none.
  bool GetOption(int key, TBstrArray& values) const;

  // The table row by key or by exact long name; null when absent.
  const SMapEntry* LookupEntry(int key) const;
  const SMapEntry* LookupEntry(const char* longName) const;
  // The n-th (from 0) parsed occurrence of key; null when there is none.
  const SOption* LookupOption(int key, int n) const;

  // Empties the options and arguments, and builds the table from the option string on
  // first use; false when the table cannot be allocated.
  bool Init();
  // Handles one argument (see the class comment); always true.
  bool ProcessArg(const char* arg);

 private:
  enum EState { kNormal = 0, kNeedsValue = 1, kMayTakeValue = 2, kOptionsEnded = 3 };

  bool BuildTable();
  void ProcessOptions(const char* arg);
  void AddOption(const SMapEntry& entry, const char* inlineValue);

  const SMapEntry* m_table;
  SMapEntry* m_ownTable;  // built from m_spec; freed by the destructor
  const char* m_spec;
  unsigned int m_flags;
  int m_state;
  TArray2<SOption> m_options;
  TBstrArray m_args;
};

}  // namespace QUIB

#endif  // RUNTIME_CMD_LINE_H

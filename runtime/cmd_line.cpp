/*
 * Turns program arguments into a list of options and a list of plain arguments with a small state
 * machine. Both Parse forms call Init, which clears earlier results and makes sure a table exists,
 * then pass the arguments one at a time to ProcessArg. The state left by AddOption decides whether
 * the next argument is a value, an option or plain text, so arguments must arrive in order. The
 * GetOption and LookupOption calls only search the stored results.
 */
#include "runtime/cmd_line.h"

#include <string.h>

#include "runtime/encoding.h"

namespace QUIB {
namespace {

TBstr SystemText(const char* bytes) { return TBstr(bytes, kSystemEncoding); }

}  // namespace

TCmdLine::TCmdLine(const char* spec, unsigned int flags)
    : m_table(nullptr), m_ownTable(nullptr), m_spec(spec), m_flags(flags), m_state(kNormal) {}

TCmdLine::TCmdLine(const SMapEntry* table, unsigned int flags)
    : m_table(table), m_ownTable(nullptr), m_spec(nullptr), m_flags(flags), m_state(kNormal) {}

TCmdLine::~TCmdLine() { QuibMemFree(m_ownTable); }

bool TCmdLine::BuildTable() {
  const size_t length = m_spec ? strlen(m_spec) : 0;
  // Each row uses up at least one character of the spec, so length + 1 rows also hold the end row.
  // For "ab:c::" seven are allocated and four filled.
  m_ownTable = static_cast<SMapEntry*>(QuibMemAlloc((length + 1) * sizeof(SMapEntry)));
  if (!m_ownTable) return false;
  size_t rows = 0;
  for (size_t i = 0; i < length;) {
    const unsigned char ch = static_cast<unsigned char>(m_spec[i++]);
    if (ch == ':') continue;  // colons after nothing
    unsigned int colons = 0;
    for (; i < length && m_spec[i] == ':'; ++i) ++colons;
    m_ownTable[rows++] = {ch, "", colons == 0 ? kNoValue : colons == 1 ? kRequiresValue
                                                                       : kOptionalValue};
  }
  m_ownTable[rows] = {0, "", kNoValue};
  m_table = m_ownTable;
  return true;
}

bool TCmdLine::Init() {
  m_options.RemoveAll();
  m_args.RemoveAll();
  m_state = kNormal;
  // A table, once built, is kept for later calls; a failed allocation leaves m_table null, so the
  // next Init tries again.
  return m_table || BuildTable();
}

bool TCmdLine::Parse(int argc, char** argv) {
  if (!Init()) return false;
  for (int i = 1; i < argc; ++i) ProcessArg(argv[i]);
  return true;
}

bool TCmdLine::Parse(const char* commandLine) {
  if (!Init()) return false;
  if (!commandLine) return true;
  // Each argument is copied into the working buffer without its quotes.
  char* work = static_cast<char*>(QuibMemAlloc(strlen(commandLine) + 1));
  if (!work) return false;
  const char* p = commandLine;
  for (;;) {
    while (*p == ' ') ++p;
    if (!*p) break;
    char* out = work;
    char quote = 0;
    for (; *p && (quote || *p != ' '); ++p) {
      if (quote ? *p == quote : (*p == '"' || *p == '\'')) {
        quote = quote ? 0 : *p;
      } else {
        *out++ = *p;
      }
    }
    *out = 0;
    ProcessArg(work);
  }
  QuibMemFree(work);
  return true;
}

bool TCmdLine::ProcessArg(const char* arg) {
  if (!arg) return true;
  // A required value is taken even when it starts with a dash: "-b -5" gives b the value "-5". An
  // optional one is not: in "-c -a" the second argument is parsed as an option. After "--" neither
  // applies, and "-a" becomes a plain argument.
  if ((m_state == kNormal || m_state == kMayTakeValue) && arg[0] == '-') {
    ProcessOptions(arg);
  } else if (m_state == kNeedsValue || m_state == kMayTakeValue) {
    // The waiting option is the last one added, because the two waiting states are set only after
    // a successful Add.
    m_options[m_options.GetCount() - 1].value = SystemText(arg);
    m_state = kNormal;
  } else {
    m_args.Add(SystemText(arg).GetString());
  }
  return true;
}

void TCmdLine::ProcessOptions(const char* arg) {
  // An option argument ends any wait for an optional value.
  m_state = kNormal;
  if (arg[1] == 0) return;  // a lone "-"
  if (arg[1] == '-') {
    if (arg[2] == 0) {
      m_state = kOptionsEnded;
    } else if (const SMapEntry* entry = LookupEntry(arg + 2)) {
      AddOption(*entry, nullptr);
    }
    return;
  }
  for (const char* p = arg + 1; *p; ++p) {
    const SMapEntry* entry = LookupEntry(static_cast<unsigned char>(*p));
    if (!entry) return;  // the rest of the argument is dropped
    if (entry->flags == kRequiresValue || entry->flags == kOptionalValue) {
      // With the spec "ab:", the argument "-abfoo" adds a, then b with the value "foo"; "-ab"
      // leaves b waiting for the next argument.
      AddOption(*entry, p[1] ? p + 1 : nullptr);
      return;
    }
    AddOption(*entry, nullptr);
  }
}

void TCmdLine::AddOption(const SMapEntry& entry, const char* inlineValue) {
  const int index = m_options.Add();
  if (index < 0) return;
  m_options[index].key = entry.key;
  if (inlineValue) {
    m_options[index].value = SystemText(inlineValue);
    m_state = kNormal;
  } else {
    m_state = entry.flags == kRequiresValue   ? kNeedsValue
              : entry.flags == kOptionalValue ? kMayTakeValue
                                              : kNormal;
  }
}

bool TCmdLine::GetOption(int key) const { return LookupOption(key, 0) != nullptr; }

bool TCmdLine::GetOption(int key, TBstr& value) const {
  const SOption* option = LookupOption(key, 0);
  if (!option) {
    value.Empty();
    return false;
  }
  value = option->value;
  return true;
}

bool TCmdLine::GetOption(int key, TBstrArray& values) const {
  values.RemoveAll();
  for (int i = 0; i < m_options.GetCount(); ++i) {
    if (m_options[i].key == key) values.Add(m_options[i].value.GetString());
  }
  return values.GetCount() > 0;
}

const TCmdLine::SMapEntry* TCmdLine::LookupEntry(int key) const {
  for (const SMapEntry* row = m_table; row && row->key != 0; ++row) {
    if (row->key == key) return row;
  }
  return nullptr;
}

const TCmdLine::SMapEntry* TCmdLine::LookupEntry(const char* longName) const {
  if (!longName) return nullptr;
  for (const SMapEntry* row = m_table; row && row->key != 0; ++row) {
    // Rows built from a spec have an empty long name and are skipped here, so "--name" matches
    // only in a caller's table.
    if (row->longName && row->longName[0] && strcmp(row->longName, longName) == 0) return row;
  }
  return nullptr;
}

const TCmdLine::SOption* TCmdLine::LookupOption(int key, int n) const {
  for (int i = 0; i < m_options.GetCount(); ++i) {
    // n drops only on a matching key, so n = 1 passes over the first match and returns the second.
    if (m_options[i].key == key && n-- == 0) return &m_options[i];
  }
  return nullptr;
}

}  // namespace QUIB

/*
 * Turns the type records of a parsed file into TTypeInfo objects with their functions, variables,
 * referenced types and implemented types. TTypeInfo::Load decodes the fixed record, then walks the
 * member block it points to, and finally gathers the references found in the loaded signatures.
 * Offsets are resolved through TTypeLibData, so its names, help strings, GUIDs, type descriptions
 * and imports have to be read beforehand. A false result from any step ends the load and leaves
 * the object partly filled.
 */
#include "core/component/type_lib_model.h"

#include <string.h>

#include "core/component/type_lib_data.h"
#include "core/component/variant.h"

namespace DWEM {
namespace {

constexpr int kTypeRecordSize = 100;
constexpr int kFuncFixedSize = 20;  // the part of a function record after its info word
constexpr int kParamRecordSize = 12;
constexpr int kMaxVarRecordSize = 20;
constexpr int kRefEntrySize = 16;
constexpr uint32_t kFuncCustomData = 0x80;

// Offsets in the 100-byte type record as compilers write it.
enum ETypeField {
  kFieldKind = 0x00,
  kFieldMembers = 0x04,
  kFieldCounts = 0x18,
  kFieldGuid = 0x2C,
  kFieldFlags = 0x30,
  kFieldName = 0x34,
  kFieldVersion = 0x38,
  kFieldDoc = 0x3C,
  kFieldHelpStringContext = 0x40,
  kFieldHelpContext = 0x44,
  kFieldCustomData = 0x48,
  kFieldImplTypes = 0x4C,
  kFieldSize = 0x50,
  kFieldTypeRef = 0x54,
};

int32_t FieldAt(const unsigned char* record, int offset) {
  return static_cast<int32_t>(static_cast<uint32_t>(record[offset]) |
                              static_cast<uint32_t>(record[offset + 1]) << 8 |
                              static_cast<uint32_t>(record[offset + 2]) << 16 |
                              static_cast<uint32_t>(record[offset + 3]) << 24);
}

int16_t HalfAt(const unsigned char* bytes, int offset) {
  return static_cast<int16_t>(bytes[offset] | bytes[offset + 1] << 8);
}

// The arrays after the member records, of count entries each: member ids (array 0),
// name offsets (1), record offsets (2).
bool MemberArrayAt(TTypeLibData* data, int64_t members, int64_t length, int array, int count,
                   int i, int32_t* value) {
  // The block is a length word, the member records, then the arrays. With members at 1000, a
  // length of 60 and 3 members, the name offset of member 2 is at 1000 + 4 + 60 + (3 + 2) * 4 =
  // 1084.
  return data->ReadInt32(members + 4 + length + (int64_t{array} * count + i) * 4, value);
}

}  // namespace

TFuncDesc::TFuncDesc() : desc(), m_defaults(nullptr) {}

TFuncDesc::~TFuncDesc() {
  if (m_defaults) {
    // The block has one element per parameter, so desc.cParams must not change after Load
    // allocates it. Elements never filled are zeroed, that is VT_EMPTY, and clear without effect.
    for (int i = 0; i < desc.cParams; ++i) DwemVarClear(&m_defaults[i].varDefaultValue);
    QuibMemFree(m_defaults);
  }
}

bool TFuncDesc::Load(int position, int size, TTypeLibData* data) {
  unsigned char fixed[kFuncFixedSize] = {};
  // The record's size includes its 4-byte info word, and a record may end before the full fixed
  // part. What it leaves out stays zero: a size of 20 supplies 16 bytes, so both parameter counts
  // read as 0.
  const int fixedLength = size - 4 < kFuncFixedSize ? size - 4 : kFuncFixedSize;
  if (fixedLength <= 0 || !data->ReadDataAtPosition(fixed, int64_t{position} + 4, fixedLength, 0))
    return false;
  const uint32_t kinds = static_cast<uint32_t>(FieldAt(fixed, 12));
  if (kinds & kFuncCustomData) return false;
  // Bits 0 to 2 are the function kind, 3 to 6 the invoke kind, 8 to 11 the calling convention.
  // 0x040C gives 4 (FUNC_DISPATCH), 1 (INVOKE_FUNC) and 4 (CC_STDCALL).
  desc.funckind = static_cast<FUNCKIND>(kinds & 0x7);
  desc.invkind = static_cast<INVOKEKIND>((kinds >> 3) & 0xF);
  desc.callconv = static_cast<CALLCONV>((kinds >> 8) & 0xF);
  desc.oVft = HalfAt(fixed, 8);
  desc.cParams = HalfAt(fixed, 16);
  desc.cParamsOpt = HalfAt(fixed, 18);
  desc.wFuncFlags = static_cast<uint16_t>(FieldAt(fixed, 4));
  // A negative count has to be refused here, before it is converted to size_t for the allocation.
  if (desc.cParams < 0 || !data->SetTypeDesc(FieldAt(fixed, 0), desc.elemdescFunc.tdesc))
    return false;
  if (desc.cParams == 0) return true;
  m_defaults = static_cast<PARAMDESCEX*>(
      QuibMemAlloc(sizeof(PARAMDESCEX) * static_cast<size_t>(desc.cParams)));
  if (!m_defaults) return false;
  // Zeroed before anything else can fail, because the destructor clears every element even after a
  // load that stopped halfway.
  memset(m_defaults, 0, sizeof(PARAMDESCEX) * static_cast<size_t>(desc.cParams));
  if (!m_params.SetCount(desc.cParams) || !paramNames.SetCount(desc.cParams)) return false;
  for (int i = 0; i < desc.cParams; ++i) {
    if (!LoadParameter(int64_t{position} + size, i, data)) return false;
  }
  // Points into m_params, which must not be resized from here on. It stays null for a function
  // without parameters.
  desc.lprgelemdescParam = m_params.GetData();
  return true;
}

// Parameter records fill the end of the function record, and the default-value references, when
// present, lie just before them. With 2 parameters and a record end of 500, the parameters are at
// 476 and 488 and their references at 468 and 472.
bool TFuncDesc::LoadParameter(int64_t recordEnd, int index, TTypeLibData* data) {
  const int64_t count = desc.cParams;
  unsigned char record[kParamRecordSize];
  if (!data->ReadDataAtPosition(record, recordEnd - (count - index) * kParamRecordSize,
                                sizeof record, 0)) {
    return false;
  }
  ELEMDESC& param = m_params[index];
  param.paramdesc.wParamFlags = static_cast<uint16_t>(FieldAt(record, 8));
  if (!data->SetTypeDesc(FieldAt(record, 0), param.tdesc) ||
      !data->GetName(FieldAt(record, 4), paramNames[index])) {
    return false;
  }
  if (param.paramdesc.wParamFlags & PARAMFLAG_FHASDEFAULT) {
    int32_t reference;
    // The default lives in m_defaults and the parameter only points to it, so it is valid as long
    // as this TFuncDesc is.
    PARAMDESCEX& block = m_defaults[index];
    if (!data->ReadInt32(recordEnd - 16 * count + 4 * index, &reference) ||
        !data->SetVariant(reference, &block.varDefaultValue)) {
      return false;
    }
    block.cBytes = sizeof(PARAMDESCEX);
    param.paramdesc.pparamdescex = &block;
  }
  // The parameter marked as return value replaces the return type taken from the fixed part, while
  // also staying in the parameter list.
  if (param.paramdesc.wParamFlags & PARAMFLAG_FRETVAL) desc.elemdescFunc = param;
  return true;
}

TVarDesc::TVarDesc() : desc(), m_value(), m_recordSize(0) {}

TVarDesc::~TVarDesc() { DwemVarClear(&m_value); }

bool TVarDesc::Load(int position, int index, TTypeLibData* data) {
  unsigned char record[kMaxVarRecordSize];
  if (!data->ReadDataAtPosition(record, position, sizeof record, 0)) return false;
  m_recordSize = static_cast<uint16_t>(HalfAt(record, 0));
  // The index stored in the record must match the one the caller expects, which shows that the
  // walk is still in step. Variables are numbered after the functions: with 5 functions the first
  // variable is 5.
  if (m_recordSize > kMaxVarRecordSize || HalfAt(record, 2) != index ||
      !data->SetTypeDesc(FieldAt(record, 4), desc.elemdescVar.tdesc)) {
    return false;
  }
  desc.wVarFlags = static_cast<uint16_t>(FieldAt(record, 8));
  desc.varkind = static_cast<VARKIND>(static_cast<uint16_t>(HalfAt(record, 12)));
  // The last field has two meanings: a value reference for a constant, an instance offset for
  // other kinds.
  if (desc.varkind == VAR_CONST) {
    if (!data->SetVariant(FieldAt(record, 16), &m_value)) return false;
    // Points into this object, which therefore owns the value and clears it in its destructor.
    desc.lpvarValue = &m_value;
  } else {
    desc.oInst = static_cast<uint32_t>(FieldAt(record, 16));
  }
  return true;
}

TTypeInfo::TTypeInfo(TTypeLib& owner) : attr(), library(owner) {}

bool TTypeInfo::Load(int typeIndex, int, TTypeLibData* data) {
  unsigned char record[kTypeRecordSize];
  if (!data->ReadDataFromTable(record, kSegTypeInfo, int64_t{typeIndex} * kTypeRecordSize,
                               sizeof record, 0)) {
    return false;
  }
  const uint32_t kind = static_cast<uint32_t>(FieldAt(record, kFieldKind));
  // The upper half of the first field repeats the type's index; a mismatch means the record is not
  // the one asked for.
  if (static_cast<int>(kind >> 16) != typeIndex) return false;
  index = typeIndex;
  // Bits 0 to 3 are the kind and bits 11 to 15 the alignment. 0x00022003 is type 2, kind 3
  // (TKIND_INTERFACE), alignment 4.
  attr.typekind = static_cast<TYPEKIND>(kind & 0xF);
  attr.cbAlignment = static_cast<uint16_t>((kind >> 11) & 0x1F);
  attr.memidConstructor = MEMBERID_NIL;
  attr.memidDestructor = MEMBERID_NIL;
  const uint32_t counts = static_cast<uint32_t>(FieldAt(record, kFieldCounts));
  // The low half counts functions and the high half variables: 0x00020005 means 5 functions and 2
  // variables.
  attr.cFuncs = static_cast<uint16_t>(counts & 0xFFFF);
  attr.cVars = static_cast<uint16_t>(counts >> 16);
  attr.wTypeFlags = static_cast<uint16_t>(FieldAt(record, kFieldFlags));
  const uint32_t version = static_cast<uint32_t>(FieldAt(record, kFieldVersion));
  attr.wMajorVerNum = static_cast<uint16_t>(version & 0xFFFF);
  attr.wMinorVerNum = static_cast<uint16_t>(version >> 16);
  helpStringContext = static_cast<uint32_t>(FieldAt(record, kFieldHelpStringContext));
  helpContext = static_cast<uint32_t>(FieldAt(record, kFieldHelpContext));
  const uint32_t impl = static_cast<uint32_t>(FieldAt(record, kFieldImplTypes));
  attr.cImplTypes = static_cast<uint16_t>(impl & 0xFFFF);
  attr.cbSizeVft = static_cast<uint16_t>(impl >> 16);
  attr.cbSizeInstance = static_cast<uint32_t>(FieldAt(record, kFieldSize));
  // Its meaning depends on the kind: a type-descriptor reference for an alias, otherwise the start
  // of the implemented types, as LoadImplementedTypes reads it.
  const int32_t typeRef = FieldAt(record, kFieldTypeRef);
  if (!data->GetGuid(FieldAt(record, kFieldGuid), attr.guid) ||
      !data->GetName(FieldAt(record, kFieldName), name) ||
      !data->GetHelpString(FieldAt(record, kFieldDoc), documentation)) {
    return false;
  }
  if (attr.typekind == TKIND_ALIAS && !data->SetTypeDesc(typeRef, attr.tdescAlias)) return false;
  const int64_t members = FieldAt(record, kFieldMembers);
  int32_t length = 0;
  // A type without members has no block to read, so its members offset is not followed.
  if ((attr.cFuncs > 0 || attr.cVars > 0) && !data->ReadInt32(members, &length)) return false;
  int64_t used = 0;
  if (!LoadFunctions(members, length, &used, data) || !LoadVariables(members, length, &used, data))
    return false;
  // The record lengths of functions and variables add up to the length before them.
  if ((attr.cFuncs > 0 || attr.cVars > 0) && used != length) return false;
  // Runs after both member loads because it walks their finished descriptors. The order of these
  // steps also sets the order of referencedTypes: functions, variables, alias, implemented types.
  if (!LoadReferences(data)) return false;
  if (attr.typekind == TKIND_ALIAS && !WalkTypeDesc(attr.tdescAlias, data)) return false;
  if (attr.cImplTypes != 0 && !LoadImplementedTypes(typeRef, data)) return false;
  // A positive offset means the type carries custom data, and such a type is refused.
  return FieldAt(record, kFieldCustomData) <= 0;
}

bool TTypeInfo::LoadFunctions(int64_t members, int64_t length, int64_t* used,
                              TTypeLibData* data) {
  const int count = attr.cFuncs + attr.cVars;
  int64_t position = members + 4;
  for (int i = 0; i < attr.cFuncs; ++i) {
    TFuncDesc* function = new TFuncDesc();
    if (!function) return false;
    // Added to the list before it is filled, so the failures further down have nothing to delete
    // here.
    if (functions.Add(function) < 0) {
      delete function;
      return false;
    }
    int32_t nameOffset;
    int32_t info;
    if (!MemberArrayAt(data, members, length, 1, count, i, &nameOffset) ||
        !MemberArrayAt(data, members, length, 0, count, i, &function->desc.memid) ||
        !data->GetName(nameOffset, function->name) || !data->ReadInt32(position, &info)) {
      return false;
    }
    // The low half of the info word is the record's size and the high half its index: 0x0003002C
    // is function 3 with 44 bytes. Load refuses sizes of 4 or less, so position moves forward each
    // time.
    const int size = static_cast<int>(info & 0xFFFF);
    if ((info >> 16) != i || position > INT32_MAX ||
        !function->Load(static_cast<int>(position), size, data)) {
      return false;
    }
    position += size;
    *used += size;
  }
  return true;
}

bool TTypeInfo::LoadVariables(int64_t members, int64_t length, int64_t* used,
                              TTypeLibData* data) {
  const int count = attr.cFuncs + attr.cVars;
  int32_t first = 0;
  // Variable records start at the record offset of the first variable, the entry after those of
  // the functions, counted from the end of the length word. Later records follow one another, each
  // by its own size.
  if (attr.cVars > 0 && !MemberArrayAt(data, members, length, 2, count, attr.cFuncs, &first))
    return false;
  int64_t position = members + 4 + first;
  for (int i = 0; i < attr.cVars; ++i) {
    TVarDesc* variable = new TVarDesc();
    if (!variable) return false;
    if (variables.Add(variable) < 0) {
      delete variable;
      return false;
    }
    int32_t nameOffset;
    if (!MemberArrayAt(data, members, length, 1, count, attr.cFuncs + i, &nameOffset) ||
        !MemberArrayAt(data, members, length, 0, count, attr.cFuncs + i, &variable->desc.memid) ||
        !data->GetName(nameOffset, variable->name) || position < 0 || position > INT32_MAX ||
        !variable->Load(static_cast<int>(position), attr.cFuncs + i, data)) {
      return false;
    }
    position += variable->RecordSize();
    *used += variable->RecordSize();
  }
  return true;
}

bool TTypeInfo::LoadReferences(TTypeLibData* data) {
  for (int i = 0; i < functions.GetCount(); ++i) {
    const FUNCDESC& desc = functions.GetAt(i)->desc;
    if (!WalkTypeDesc(desc.elemdescFunc.tdesc, data)) return false;
    for (int p = 0; p < desc.cParams; ++p) {
      // A count above zero guarantees a valid array here, since only functions whose Load
      // succeeded get this far.
      if (!WalkTypeDesc(desc.lprgelemdescParam[p].tdesc, data)) return false;
    }
  }
  for (int i = 0; i < variables.GetCount(); ++i) {
    const TYPEDESC& desc = variables.GetAt(i)->desc.elemdescVar.tdesc;
    if (desc.vt == VT_USERDEFINED && !RecordReference(static_cast<int>(desc.hreftype), data))
      return false;
  }
  return true;
}

bool TTypeInfo::WalkTypeDesc(const TYPEDESC& desc, TTypeLibData* data) {
  const TYPEDESC* inner = &desc;
  while (inner->vt == VT_PTR || inner->vt == VT_SAFEARRAY) inner = inner->lptdesc;
  if (inner->vt == VT_CARRAY) return false;
  return inner->vt != VT_USERDEFINED || RecordReference(static_cast<int>(inner->hreftype), data);
}

bool TTypeInfo::RecordReference(int reference, TTypeLibData* data) {
  // Each reference is kept once, however many signatures use it.
  for (int i = 0; i < referencedTypes.GetCount(); ++i) {
    if (referencedTypes[i].reference == reference) return true;
  }
  TRefType ref;
  ref.reference = reference;
  // With the two low bits clear, the reference is the byte offset of a type record in this
  // library: 300 is type 3. Otherwise the rest is an offset into the import-info table: 25 means
  // entry 24, with the library key at 28 and the GUID offset at 32.
  if ((reference & 3) == 0) {
    ref.index = reference / kTypeRecordSize;
  } else {
    int32_t file;
    int32_t guid;
    const int64_t entry = reference & ~3;
    if (!data->ReadTableInt32(kSegImportInfo, entry + 4, &file) ||
        !data->ReadTableInt32(kSegImportInfo, entry + 8, &guid) ||
        !data->GetImportedLib(file, ref.library) || !data->GetGuid(guid, ref.guid)) {
      return false;
    }
  }
  return referencedTypes.Add(ref) >= 0;
}

bool TTypeInfo::LoadImplementedTypes(int32_t field, TTypeLibData* data) {
  if (attr.typekind == TKIND_COCLASS) {
    int32_t offset = field;
    // A chain through the reference table, with the next offset in the last field of each entry
    // and a negative one as its end. The count bounds it, so a chain that loops back still stops.
    for (int i = 0; i < attr.cImplTypes && offset >= 0; ++i) {
      unsigned char entry[kRefEntrySize];
      // An unreadable entry or unresolved reference ends the chain but not the load, so
      // implementedTypes may hold fewer entries than attr.cImplTypes says.
      if (!data->ReadDataFromTable(entry, kSegRefTable, offset, sizeof entry, 0)) break;
      const TImplType impl = {FieldAt(entry, 0), FieldAt(entry, 4)};
      if (!RecordReference(impl.reference, data)) break;
      if (implementedTypes.Add(impl) < 0) return false;
      offset = FieldAt(entry, 12);
    }
    return true;
  }
  // A dispatch interface that names no base gets IDispatch from the standard import, under the
  // reference -1. It goes into referencedTypes only, and once.
  if (attr.typekind == TKIND_DISPATCH && field <= 0) {
    for (int i = 0; i < referencedTypes.GetCount(); ++i) {
      if (referencedTypes[i].reference == -1) return true;
    }
    TRefType ref;
    ref.reference = -1;
    ref.guid = IID_IDispatch;
    return data->GetImportedLib(-1, ref.library) && referencedTypes.Add(ref) >= 0;
  }
  // In the remaining cases the field is itself the reference to the single base, with no flags.
  const TImplType impl = {field, 0};
  return implementedTypes.Add(impl) >= 0 && RecordReference(field, data);
}

}  // namespace DWEM

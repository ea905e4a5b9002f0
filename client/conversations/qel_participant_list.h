// TQelParticipantList: the ordered list of a secondary session's participants, one per
// normalised screen name, in insertion order. A plain class embedded in its owner; it
// holds one reference per listed participant and its session raw (set by the owner).
// Entering sets a participant's state to 500, leaving to 0.
// Threads: the session's thread.
#ifndef CLIENT_CONVERSATIONS_QEL_PARTICIPANT_LIST_H
#define CLIENT_CONVERSATIONS_QEL_PARTICIPANT_LIST_H

#include <stddef.h>

#include <vector>

#include "client/conversations/qel_participant.h"

namespace QELOS {

class TQelParticipantList {
 public:
  static constexpr ParticipantState kJoined = 500;
  static constexpr ParticipantState kLeft = 0;

  TQelParticipantList() { m_list.reserve(10); }
  ~TQelParticipantList() { Clear(); }
  TQelParticipantList(const TQelParticipantList&) = delete;
  TQelParticipantList& operator=(const TQelParticipantList&) = delete;

  void SetSession(TQelSession* session) { m_session = session; }
  size_t Count() const { return m_list.size(); }
  TQelParticipant* At(size_t index) const { return m_list[index]; }

  // Position of the participant of that name, or -1.
  int32_t Find(const char16_t* name) const;
  int32_t Find(IParticipant* record) const;
  // 0 and the participant with a reference; 1 (null) when not listed.
  HRESULT Find(const char16_t* name, TQelParticipant** out) const;
  HRESULT Find(IParticipant* record, TQelParticipant** out) const;
  // Lists participant, replacing one of the same name (1) or appending (0).
  HRESULT Add(TQelParticipant* participant);
  // The listed participant of the record's (or the) name, else a new one listed; 0.
  HRESULT Add(IParticipant* record, TQelParticipant** out);
  HRESULT Add(const char16_t* name, TQelParticipant** out);
  HRESULT AddSelf(TQelParticipant** out);
  // Whether the session's own user is listed (false without a session).
  bool ListsSelf() const;
  // 1 when not listed; else state 0, handed out (with a reference, when out is given)
  // and removed; 0.
  HRESULT Remove(const char16_t* name, TQelParticipant** out);
  HRESULT Remove(IParticipant* record, TQelParticipant** out);
  // VT_ARRAY|VT_VARIANT of the participants in order (empty array when none).
  HRESULT Get(VARIANT* out) const;
  void Clear();

 private:
  HRESULT FoundAt(int32_t index, TQelParticipant** out) const;
  HRESULT RemoveAt(int32_t index, TQelParticipant** out);

  TQelSession* m_session = nullptr;
  std::vector<TQelParticipant*> m_list;
};

}  // namespace QELOS

#endif  // CLIENT_CONVERSATIONS_QEL_PARTICIPANT_LIST_H

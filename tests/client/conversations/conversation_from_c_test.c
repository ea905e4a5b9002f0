/* A host in C driving an online IM conversation through the C view of IQelImSession,
 * so the slot order of the C and C++ declarations is checked against each other.
 * Returns 0, or the number of the first step that did not give what it should. */
#include <stddef.h>

#include "interfaces/qel_api.h"
#include "interfaces/qel_conversation.h"

int QelTestConversationFromC(IQelImSession* conversation, IQelIm* im) {
  QelSecondarySessionServiceId service = 0;
  VARIANT value;
  IQelSecondarySession* secondary = NULL;
  QelVarInit(&value);
  if (conversation->lpVtbl->get_ServiceId(conversation, &service) != S_OK || service != 1) return 1;
  if (conversation->lpVtbl->get_Property(conversation, QelSecondarySessionProp_State, &value) !=
          S_OK ||
      value.vt != VT_I4 || value.lVal != 500)
    return 2;
  if (conversation->lpVtbl->get_Property_(conversation, QelImSessionProp_MaxImLength, &value) !=
          S_OK ||
      value.lVal != 2500)
    return 3;
  if (conversation->lpVtbl->ProposeChange(conversation, (QelImSessionType)7) != E_INVALIDARG)
    return 4;
  if (conversation->lpVtbl->StopSend(conversation) != E_UNEXPECTED) return 5;
  if (conversation->lpVtbl->QueryInterface(conversation, &IID_IQelSecondarySession,
                                           (void**)&secondary) != S_OK)
    return 6;
  if (secondary->lpVtbl->CancelProposal(secondary, NULL) != E_FAIL) return 7;
  secondary->lpVtbl->Release(secondary);
  if (conversation->lpVtbl->SendIm(conversation, im) != S_OK) return 8;
  return 0;
}

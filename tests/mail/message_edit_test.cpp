#include "mail/message_edit.h"

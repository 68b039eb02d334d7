// Feeds arbitrary bytes to the DNS reply parser, as a name server or a forger
// on the network could. Every parsed reply is walked so that a record left
// half-filled shows up under the sanitizers.
#include "rfc1035.h"

#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    rfc1035_reply_t *reply = nullptr;
    int n = rfc1035ReplyParse((const char *)data, size, &reply);
    if (reply) {
        volatile size_t sum = strlen(reply->questions[0].name);
        rfc1035_question_t q;
        memset(&q, 0, sizeof(q));
        q.qtype = RFC1035_TYPE_A;
        q.qclass = RFC1035_CLASS_IN;
        (void)rfc1035QuestionDiffers(&q, &reply->questions[0]);
        for (int i = 0; i < n; ++i) {
            const rfc1035_record_t *rr = &reply->answers[i];
            sum = sum + strlen(rr->name);
            if (rr->type == RFC1035_TYPE_PTR)
                sum = sum + strlen(rr->rdata);
            else if (rr->rdlength)
                sum = sum + (unsigned char)rr->rdata[rr->rdlength - 1];
        }
        (void)sum;
    }
    rfc1035ReplyFree(reply);
    return 0;
}

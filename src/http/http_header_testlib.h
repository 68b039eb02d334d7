// The fixture of the header tests: one request header with the pools and
// tables set up, the relaxed parser on, and no mangling rules left behind.
#ifndef QUARN_HTTP_HEADER_TESTLIB_H
#define QUARN_HTTP_HEADER_TESTLIB_H

#include "HttpHeader.h"
#include "HttpHeaderTools.h"
#include "http_testkit.h"
#include "mem.h"

#include <gtest/gtest.h>

#include <string>

class HttpHeaderTest : public ::testing::Test {
protected:
    HttpHeader hdr;
    void SetUp() override
    {
        memTypesInit();
        httpHeaderInitialize();
        httpHeaderRelaxedParser = 1;
        httpHeaderSetup(&hdr, hoRequest);
    }
    void TearDown() override
    {
        httpHeaderClean(&hdr);
        httpHeaderRelaxedParser = 1;
        httpHeaderMangleRules = nullptr;
    }
    int parse(const std::string &text) { return httpTestParseHeader(&hdr, text); }
    int count() { return httpTestCountEntries(&hdr); }
};

#endif

// The attribute lookup and the document search against the substitute DMS:
// call order, retries, name resolution, the request body and the decoding of
// the DMS's answers.
#include <gtest/gtest.h>

#include <thread>

#include "tarvik/client.h"
#include "tarvik/client_probe.h"
#include "tarvik/json.h"
#include "tests/client_fixture.h"
#include "tests/support/sync.h"

namespace tarvik {
namespace {

using clienttest::answer;
using clienttest::configFor;
using clienttest::dmsOptions;
using clienttest::routesOf;
using internal::ClientProbe;
using subdms::Route;
using testsupport::sync;

// Keeps the order and any duplicates of the hits, so comparing against a plain list of ids also
// checks the order in which the search returned them.
std::vector<int64_t> idsOf(const std::vector<Document>& hits) {
  std::vector<int64_t> ids;
  for (const auto& hit : hits) ids.push_back(hit.DocID);
  return ids;
}

// The empty third member leaves the operator open; SendsTheCriteriaAsCompactJSON shows that such a
// filter goes out with "=".
std::vector<Filter> oneFilter(std::string attribut, std::string wert) {
  return {Filter{std::move(attribut), std::move(wert), ""}};
}

// The refusal has to come before the login as well: the substitute has recorded no request at all,
// and the client still counts as not connected. Making a client therefore causes no traffic by
// itself.
TEST(Search, WithoutFiltersFailsBeforeAnyTraffic) {
  subdms::SubstituteDms dms(dmsOptions());
  auto client = New(configFor(dms));
  auto hits = sync(*client, client->Search({}));
  ASSERT_FALSE(hits);
  EXPECT_EQ(hits.error().text(), "keine Suchkriterien angegeben");
  EXPECT_TRUE(dms.requests().empty());
  EXPECT_FALSE(ClientProbe::connected(*client));
}

// Three searches on one client show what each has to fetch first: everything, nothing, and then
// only a new session.
TEST(Search, LoadsTheLookupOnceThenSearchesAlone) {
  subdms::SubstituteDms dms(dmsOptions());
  auto client = New(configFor(dms));
  auto first = sync(*client, client->Search(oneFilter("Erp BelegNr", "RE001")));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(idsOf(*first), std::vector<int64_t>{1});
  // The whole sequence is compared, so a surplus request fails the test just as a missing or
  // misplaced one does. The login comes first, then the lookup, because the search body needs the
  // resolved attribute keys.
  EXPECT_EQ(routesOf(dms.requests()),
            (std::vector<Route>{Route::Login, Route::ClassifyAttributes, Route::SearchDocuments}));
  EXPECT_EQ(dms.requests(Route::ClassifyAttributes)[0].method, "GET");

  // Emptying the record makes the next comparison cover the second search alone. Its lower-case
  // name is resolved from the lookup that the first search loaded.
  dms.clearRecord();
  auto second = sync(*client, client->Search(oneFilter("lieferant", "acme")));
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(idsOf(*second), (std::vector<int64_t>{1, 5}));
  EXPECT_EQ(routesOf(dms.requests()), std::vector<Route>{Route::SearchDocuments});

  // A re-login does not drop the lookup.
  dms.clearRecord();
  // With its session gone, the client has its search turned down, logs in and sends the search
  // again, which is why SearchDocuments appears twice around the Login. A ClassifyAttributes in
  // between would mean that the lookup was tied to the session.
  dms.revokeSessions();
  ASSERT_TRUE(sync(*client, client->Search(oneFilter("lieferant", "acme"))));
  EXPECT_EQ(routesOf(dms.requests()),
            (std::vector<Route>{Route::SearchDocuments, Route::Login, Route::SearchDocuments}));
}

// A failed load must leave no trace that passes for a loaded lookup; otherwise the second search
// would find every name unknown instead of asking again.
TEST(Search, AFailedLoadIsTriedAgainByTheNextSearch) {
  subdms::SubstituteDms dms(dmsOptions());
  auto client = New(configFor(dms));
  // The queued answer serves one request only, so the retry below gets the substitute's regular
  // list. The blanks around the body and the word to be masked are there for the error text, which
  // shows the body trimmed and with *** in place of that word.
  dms.enqueue(Route::ClassifyAttributes, answer(500, " kaputt, anna \n"));
  auto failed = sync(*client, client->Search(oneFilter("Erp BelegNr", "RE001")));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(),
            "classifyAttributes laden: Tarvik GET classifyAttributes: HTTP 500: kaputt, ***");
  // The load wraps the request's error: the outer text is the prefix "classifyAttributes laden: "
  // plus the text of the cause, and the cause stays reachable on its own.
  ASSERT_NE(failed.error().cause(), nullptr);
  EXPECT_EQ(failed.error().cause()->text(), "Tarvik GET classifyAttributes: HTTP 500: kaputt, ***");
  EXPECT_EQ(dms.count(Route::SearchDocuments), 0u);

  auto retried = sync(*client, client->Search(oneFilter("Erp BelegNr", "RE001")));
  ASSERT_TRUE(retried) << retried.error().text();
  EXPECT_EQ(idsOf(*retried), std::vector<int64_t>{1});
  // One request for the load that failed and one for the retry.
  EXPECT_EQ(dms.count(Route::ClassifyAttributes), 2u);
}

// The first search triggers the load, and the load triggers the login, so a failed connection
// comes back through two layers. The URL error must still be found beneath the added prefixes, and
// its URL must not contain the password.
TEST(Search, ALoginFailureDuringTheLoadKeepsItsURLErrorReachable) {
  Config cfg;
  cfg.Host = "127.0.0.1:" + std::to_string(clienttest::closedPort());
  cfg.Pass = "geheim";
  const auto fresh = New(cfg);
  auto hits = sync(*fresh, fresh->Search(oneFilter("a", "b")));
  ASSERT_FALSE(hits);
  // rfind with position 0 can match only at the start, which makes this a test for a prefix. The
  // rest of the text is left open because it contains the port, which differs between runs.
  EXPECT_EQ(
      hits.error().text().rfind("classifyAttributes laden: Tarvik connect: Post \"http://", 0), 0u)
      << hits.error().text();
  ASSERT_NE(hits.error().findUrlError(), nullptr);
  EXPECT_EQ(hits.error().findUrlError()->url().find("geheim"), std::string::npos);
}

// The given name is trimmed and compared without regard to case, against display names as well as
// keys. The stored names are not trimmed.
TEST(Search, ResolvesDisplayNamesAndKeysInAnyCaseWithBlanksAround) {
  subdms::SubstituteDms dms(dmsOptions());
  dms.enqueue(Route::ClassifyAttributes,
              answer(200, R"({"ERP_BELEGNR": "Erp BelegNr", "PRUEFSTATUS": "Prüfstatus",
                              "KUNDE": "ÄRGER Öl", "PAD_1": " Padded ", "OHNE": null})"));
  auto client = New(configFor(dms));
  // Resolving only looks into what is loaded and does not start a load itself; the count of one at
  // the end of the test confirms it.
  EXPECT_FALSE(ClientProbe::resolveAttr(*client, "Erp BelegNr"));  // nothing loaded yet
  ASSERT_TRUE(sync(*client, ClientProbe::ensureAttrs(*client)));

  struct Case {
    std::string name;
    std::optional<std::string> want;
  };
  // The rule traced for " Padded ": trimming the given name leaves "Padded", while the stored name
  // is still " Padded ", so the two never meet and only the key PAD_1 leads there. Blanks inside a
  // name count too, hence "erp  belegnr" with two of them is unknown. Case folding covers umlauts,
  // not just ASCII letters.
  const Case cases[] = {
      {"Erp BelegNr", "ERP_BELEGNR"},
      {"erp belegnr", "ERP_BELEGNR"},
      {"ERP BELEGNR", "ERP_BELEGNR"},
      {" \tErp BelegNr\t ", "ERP_BELEGNR"},
      {"\u00a0erp belegnr\u3000", "ERP_BELEGNR"},  // Unicode white space
      {"erp_belegnr", "ERP_BELEGNR"},
      {"Erp_BelegNr", "ERP_BELEGNR"},
      {"PRÜFSTATUS", "PRUEFSTATUS"},
      {"prüfstatus", "PRUEFSTATUS"},
      {"ärger öl", "KUNDE"},
      {"ÄRGER ÖL", "KUNDE"},
      {"Padded", std::nullopt},  // the stored name keeps its blanks
      {" Padded ", std::nullopt},
      {"pad_1", "PAD_1"},  // its key still matches
      {"erp  belegnr", std::nullopt},
      {"Erp BelegNr2", std::nullopt},
      {"pruefstatus ", "PRUEFSTATUS"},
      {"", "OHNE"},  // a null display name is the empty name
      {"Foo", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ClientProbe::resolveAttr(*client, c.name), c.want) << c.name;
  EXPECT_EQ(dms.count(Route::ClassifyAttributes), 1u);
}

TEST(Search, AnUnknownAttributeIsNamedAsGivenAndNothingIsSearched) {
  subdms::SubstituteDms dms(dmsOptions());
  auto client = New(configFor(dms));
  struct Case {
    std::vector<Filter> filters;
    std::string want;
  };
  // The message quotes the name untrimmed and with control characters escaped, so the tab in the
  // second case shows as \t. That case also puts a valid filter first: one unknown name is enough
  // to stop the whole search.
  const Case cases[] = {
      {oneFilter(" Foo ", "x"), "unbekanntes Klassifizierungsmerkmal \" Foo \""},
      {{{"Erp BelegNr", "RE001", ""}, {"Nix\t", "1", ""}},
       "unbekanntes Klassifizierungsmerkmal \"Nix\\t\""},
  };
  for (const auto& c : cases) {
    auto hits = sync(*client, client->Search(c.filters));
    ASSERT_FALSE(hits);
    EXPECT_EQ(hits.error().text(), c.want);
  }
  EXPECT_EQ(dms.count(Route::SearchDocuments), 0u);
  // An unknown name does not cause a reload; the second search is answered from the lookup of the
  // first.
  EXPECT_EQ(dms.count(Route::ClassifyAttributes), 1u);
}

// An empty list is a successful load, not a missing one. If emptiness were taken for "not loaded
// yet", the second round would fetch the substitute's regular list, resolve the name and succeed.
TEST(Search, AnEmptyLookupStaysEmpty) {
  subdms::SubstituteDms dms(dmsOptions());
  dms.enqueue(Route::ClassifyAttributes, answer(200, "{}"));
  auto client = New(configFor(dms));
  for (int i = 0; i < 2; ++i) {
    auto hits = sync(*client, client->Search(oneFilter("Erp BelegNr", "RE001")));
    ASSERT_FALSE(hits);
    EXPECT_EQ(hits.error().text(), "unbekanntes Klassifizierungsmerkmal \"Erp BelegNr\"");
  }
  EXPECT_EQ(dms.count(Route::ClassifyAttributes), 1u);
}

TEST(Search, SendsTheCriteriaAsCompactJSON) {
  subdms::SubstituteDms dms(dmsOptions());
  // A fixed empty answer keeps the outcome independent of the odd criteria below; only the body
  // that was sent matters here.
  dms.setHandler(Route::SearchDocuments, [](const subdms::Recorded&) { return answer(200, "[]"); });
  auto client = New(configFor(dms));
  // Display names and keys in mixed case must all go out as the key. The values cover HTML
  // characters, control characters, invalid UTF-8 and the empty string, which is sent and not
  // skipped.
  const std::vector<Filter> filters = {
      {"Erp BelegNr", "RE<1>&2", ""},
      {"erp_belegnr", "Grüße", "like"},
      {"PRÜFSTATUS", "a\"b\\c/\n\t\b\f\r\x01\x1f\x7f", ""},
      {" Prüfstatus ", "\xff\xc3|\u2028\u2029|\xef\xbf\xbd", "<>"},
      {"lieferant", "", ""},
  };
  auto hits = sync(*client, client->Search(filters));
  ASSERT_TRUE(hits) << hits.error().text();
  EXPECT_TRUE(hits->empty());

  const auto posted = dms.requests(Route::SearchDocuments);
  ASSERT_EQ(posted.size(), 1u);
  const std::string want =
      R"([{"classifyAttribut":"ERP_BELEGNR","searchOperator":"=","searchValue":"RE\u003c1\u003e\u00262"},)"
      R"({"classifyAttribut":"ERP_BELEGNR","searchOperator":"like","searchValue":"Grüße"},)"
      R"({"classifyAttribut":"PRUEFSTATUS","searchOperator":"=","searchValue":"a\"b\\c/\n\t\b\f\r\u0001\u001f)"
      "\x7f"
      R"("},)"
      R"({"classifyAttribut":"PRUEFSTATUS","searchOperator":"\u003c\u003e","searchValue":"\ufffd\ufffd|\u2028\u2029|)"
      "\xef\xbf\xbd"
      R"("},)"
      R"({"classifyAttribut":"LIEFERANT","searchOperator":"=","searchValue":""}])";
  EXPECT_EQ(posted[0].body, want);
  EXPECT_EQ(posted[0].method, "POST");
  EXPECT_EQ(posted[0].target, "/api/searchDocuments");
  EXPECT_EQ(posted[0].header("Content-Type"), "application/json");
  // The length counts bytes, not characters: each umlaut in the body adds two.
  EXPECT_EQ(posted[0].header("Content-Length"), std::to_string(want.size()));
}

TEST(Search, DecodesTheHitsOrFailsTheWholeAnswer) {
  struct Case {
    std::string body;
    std::optional<std::vector<int64_t>> want;  // nullopt: the search fails
  };
  // An empty body means no hits, but a body of blanks alone is an error. Field names match in any
  // case and unknown fields are skipped. A missing or null docId gives 0. Otherwise it must be
  // written as an integer within 64 bits: 12.0 and 1e3 fail despite their whole values, and so
  // does 9223372036854775808, one above the maximum.
  const Case cases[] = {
      {"", std::vector<int64_t>{}},
      {"null", std::vector<int64_t>{}},
      {"[]", std::vector<int64_t>{}},
      {" [ ] \n", std::vector<int64_t>{}},
      {" ", std::nullopt},
      {"[null]", std::vector<int64_t>{0}},
      {R"([{"docId":12}])", std::vector<int64_t>{12}},
      {R"([{"DOCID":7}])", std::vector<int64_t>{7}},
      {R"([{"DocId":3,"other":[1,{"x":null}],"title":"t"}])", std::vector<int64_t>{3}},
      {R"([{}])", std::vector<int64_t>{0}},
      {R"([{"docId":null}])", std::vector<int64_t>{0}},
      {R"([{"docId":-0}])", std::vector<int64_t>{0}},
      {R"([{"docId":-4}])", std::vector<int64_t>{-4}},
      {R"([{"docId":9223372036854775807}])", std::vector<int64_t>{INT64_MAX}},
      {R"([{"docId":-9223372036854775808}])", std::vector<int64_t>{INT64_MIN}},
      {R"([{"docId":5},{"docId":5},{"docId":1}])", std::vector<int64_t>{5, 5, 1}},
      {R"([{"docId":2,"classifyAttributes":null}])", std::vector<int64_t>{2}},
      {R"([{"docId":12.0}])", std::nullopt},
      {R"([{"docId":1e3}])", std::nullopt},
      {R"([{"docId":"12"}])", std::nullopt},
      {R"([{"docId":true}])", std::nullopt},
      {R"([{"docId":[1]}])", std::nullopt},
      {R"([{"docId":{}}])", std::nullopt},
      {R"([{"docId":9223372036854775808}])", std::nullopt},
      {R"([{"docId":-9223372036854775809}])", std::nullopt},
      {R"([{"docId":1},{"docId":"x"}])", std::nullopt},  // no partial result
      {R"([{"classifyAttributes":[]}])", std::nullopt},
      {R"([{"classifyAttributes":"x"}])", std::nullopt},
      {R"([1])", std::nullopt},
      {R"(["a"])", std::nullopt},
      {R"([[]])", std::nullopt},
      {R"({"docId":1})", std::nullopt},
      {R"("x")", std::nullopt},
      {R"([{"docId":1}] x)", std::nullopt},
      {R"([{"docId":1},])", std::nullopt},
  };
  subdms::SubstituteDms dms(dmsOptions());
  auto client = New(configFor(dms));
  for (const auto& c : cases) {
    // Each round queues exactly one answer and runs exactly one search, which keeps bodies and
    // cases in step. The client is shared, so the lookup is loaded in the first round only.
    dms.enqueue(Route::SearchDocuments, answer(200, c.body));
    auto hits = sync(*client, client->Search(oneFilter("Erp BelegNr", "RE001")));
    if (!c.want) {
      ASSERT_FALSE(hits) << c.body;
      EXPECT_FALSE(hits.error().text().empty());
      // An answer that cannot be decoded is not a transport failure, so no URL error may be
      // attached.
      EXPECT_EQ(hits.error().findUrlError(), nullptr);
      continue;
    }
    ASSERT_TRUE(hits) << c.body << ": " << hits.error().text();
    EXPECT_EQ(idsOf(*hits), *c.want) << c.body;
  }
}

TEST(Search, KeepsEachHitsAttributeValuesAsJSON) {
  subdms::SubstituteDms dms(dmsOptions());
  // The second hit has its fields in reverse order and in other cases. The third has the same
  // field twice, differing only in case, so both spellings address one map and the later one
  // decides.
  dms.enqueue(Route::SearchDocuments,
              answer(200, R"([{"docId":1,"classifyAttributes":{"ERP_BELEGNR":"RE001",
                  "Betrag":12.5,"Tags":["a"],"leer":null}},
                  {"CLASSIFYATTRIBUTES":{"A":true},"docid":2},
                  {"docId":3,"classifyAttributes":{"A":1},"classifyattributes":null}])"));
  const auto fresh = New(configFor(dms));
  auto hits = sync(*fresh, fresh->Search(oneFilter("Erp BelegNr", "RE001")));
  ASSERT_TRUE(hits) << hits.error().text();
  ASSERT_EQ(hits->size(), 3u);
  const auto& first = (*hits)[0].ClassifyAttributes;
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(first.at("ERP_BELEGNR").as_string(), "RE001");
  EXPECT_EQ(first.at("Betrag").as_double(), 12.5);
  EXPECT_EQ(first.at("Tags").as_array().size(), 1u);
  EXPECT_TRUE(first.at("leer").is_null());
  EXPECT_EQ((*hits)[1].DocID, 2);
  EXPECT_TRUE((*hits)[1].ClassifyAttributes.at("A").as_bool());
  EXPECT_TRUE((*hits)[2].ClassifyAttributes.empty());  // a later null empties the map
}

TEST(Search, DecodesTheAttributeListOrFailsTheLoad) {
  struct Case {
    std::string body;
    bool loads;
  };
  // Unlike the search, the load does not accept an empty body. Display names must be strings or
  // null, and a single wrong value fails the whole list.
  const Case cases[] = {
      {R"({"A":"Anzeige"})", true},
      {R"({"A":"Anzeige","B":null})", true},
      {"null", true},
      {"{}", true},
      {R"({"A":1})", false},
      {R"({"A":"x","B":{}})", false},
      {R"({"A":["x"]})", false},
      {R"({"A":true})", false},
      {"[]", false},
      {R"("A")", false},
      {"", false},
      {" \n", false},
      {R"({"A":"Anzeige"} {})", false},
  };
  subdms::SubstituteDms dms(dmsOptions());
  for (const auto& c : cases) {
    dms.enqueue(Route::ClassifyAttributes, answer(200, c.body));
    // A new client for each case, because a client that has loaded its lookup once would not ask
    // again and the queued answer would be left for a later case.
    auto client = New(configFor(dms));
    auto loaded = sync(*client, ClientProbe::ensureAttrs(*client));
    EXPECT_EQ(loaded.has_value(), c.loads) << c.body;
    if (loaded) {
      // Of the bodies that load, null and {} contain no "Anzeige", so there the name must stay
      // unresolved although the load succeeded.
      EXPECT_EQ(ClientProbe::resolveAttr(*client, "anzeige").has_value(),
                c.body.find("Anzeige") != std::string::npos);
    } else {
      EXPECT_EQ(loaded.error().text().rfind("classifyAttributes laden: ", 0), 0u)
          << loaded.error().text();
      // For {"A":"x","B":{}} this shows that the valid entry before the bad one is not kept.
      EXPECT_FALSE(ClientProbe::resolveAttr(*client, "a"));
    }
  }
}

TEST(Search, PassesPipelineErrorsOnUnchanged) {
  subdms::SubstituteDms dms(dmsOptions());
  auto client = New(configFor(dms));
  // Loading the lookup beforehand leaves the search as the only request that can fail. Its error
  // then carries no added prefix, in contrast to a failed load, and keeps its kind.
  ASSERT_TRUE(sync(*client, ClientProbe::ensureAttrs(*client)));
  dms.enqueue(Route::SearchDocuments, answer(503, "\tgesperrt für anna\n"));
  auto hits = sync(*client, client->Search(oneFilter("Erp BelegNr", "RE001")));
  ASSERT_FALSE(hits);
  EXPECT_EQ(hits.error().text(), "Tarvik POST searchDocuments: HTTP 503: gesperrt für ***");
  EXPECT_EQ(hits.error().kind(), base::ErrorKind::HttpStatus);
}

TEST(Search, ConcurrentFirstSearchesAllSucceed) {
  subdms::SubstituteDms dms(dmsOptions());
  auto client = New(configFor(dms));
  constexpr int kThreads = 8;
  std::vector<std::thread> searchers;
  for (int t = 0; t < kThreads; ++t) {
    searchers.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto hits = sync(*client, client->Search(oneFilter("ERP BELEGNR", "re005")));
        // ASSERT_TRUE returns from the lambda only, so a failure ends this one thread; the total
        // of searches below would then fall short too.
        ASSERT_TRUE(hits) << hits.error().text();
        EXPECT_EQ(idsOf(*hits), std::vector<int64_t>{5});
      }
    });
  }
  for (auto& s : searchers) s.join();
  // Threads that start together may each find no lookup and load it, so anything from 1 to 8 loads
  // is accepted. More would mean that a thread loaded again after its own first search. The
  // searches are exact: 8 threads times 5 rounds make 40.
  EXPECT_GE(dms.count(Route::ClassifyAttributes), 1u);
  EXPECT_LE(dms.count(Route::ClassifyAttributes), static_cast<size_t>(kThreads));
  EXPECT_EQ(dms.count(Route::SearchDocuments), static_cast<size_t>(kThreads * 5));
}

TEST(JSONString, EscapesForEmbeddingAndReplacesInvalidBytes) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text 123", R"("plain text 123")"},
      {"\"\\/", R"("\"\\/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"\u2028\u2029\u2027", "\"\\u2028\\u2029\u2027\""},
      {"Grüße €😀", "\"Grüße €😀\""},
      {"\xff", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")"},                    // cut short
      {"\xe2\x82(", R"("\ufffd\ufffd(")"},          // each invalid byte on its own
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},         // a real U+FFFD stays as it is
  };
  for (const auto& c : cases) {
    // Starting from a non-empty string shows that the function appends and leaves what is already
    // there.
    std::string out = "x";
    appendJSONString(out, c.in);
    EXPECT_EQ(out, "x" + c.want) << c.in;
  }
}

}  // namespace
}  // namespace tarvik

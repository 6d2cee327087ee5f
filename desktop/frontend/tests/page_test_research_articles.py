"""The research's checks of the articles a question cites, over a scripted bridge: each shown with
its outcome in Chinese above the laws, a current statute a cited article is missing from marked
beside its validity, and the same warnings in the prompt the case's conversation gets.

usage: page_test_research_articles.py CHROMIUM DIST OUT
"""
import json

from page_case_page import CASE_PAGE, ROOT, open_case_page
from page_cases import XSS, case, run
from page_fixtures import TABS

CIVIL = "中华人民共和国民法典"
LAW = {"id": "mfd", "title": CIVIL, "lawType": "法律", "authority": "全国人民代表大会", "publishDate": "2020-05-28",
       "effectiveDate": "2021-01-01", "validity": "现行有效", "detailUrl": "https://flk.npc.gov.cn/detail?id=mfd",
       "outline": ["第一编 总则", "第三编 合同"], "score": 0.9, "strategies": []}
CHECKS = [
    {"act": "民法典", "article": "第一千三百零一条", "status": "article_not_found", "lawTitle": CIVIL, "validity": "现行有效",
     "detailUrl": LAW["detailUrl"], "articleText": "", "message": "《中华人民共和国民法典》中没有第一千三百零一条（官方文本共 1260 条）"},
    {"act": "合同法", "article": "第一百零七条", "status": "repealed", "lawTitle": "中华人民共和国合同法", "validity": "已废止",
     "detailUrl": "", "articleText": "当事人一方不履行合同义务" + XSS,
     "message": "《中华人民共和国合同法》已废止，不能作为现行依据；第一百零七条见于其废止前的文本"},
    {"act": "民法典", "article": "第五百七十七条", "status": "verified", "lawTitle": CIVIL, "validity": "现行有效",
     "detailUrl": LAW["detailUrl"], "articleText": "当事人一方不履行合同义务或者履行合同义务不符合约定的……",
     "message": "第五百七十七条见于《中华人民共和国民法典》的官方文本"},
    {"act": "公司法", "article": "第五条", "status": "article_unchecked", "lawTitle": "中华人民共和国公司法",
     "validity": "现行有效", "detailUrl": "", "articleText": "",
     "message": "官方来源未提供《中华人民共和国公司法》的条文原文，第五条未逐条核对"},
    {"act": "", "article": "第九条", "status": "something_new", "message": "官方法规源不可用，所引条文未核对"},
]
RESEARCH = {"query": "民法典第一千三百零一条、合同法第一百零七条", "caseResults": [], "officialResults": [LAW],
            "articleChecks": CHECKS,
            "sources": [{"id": "case", "name": "当前案件材料", "status": "completed", "count": 0},
                        {"id": "npc", "name": "国家法律法规数据库", "status": "completed", "count": 1}],
            "researchedAt": "2026-12-28T02:05:09Z", "redactionEnabled": False, "materialSnapshotSha256": "d" * 64}
REPLIES = dict(CASE_PAGE, SearchLegalResearch=RESEARCH, ArmLegalResearchSubmission=None, SubmitToTab=None)


@case
def a_cited_article_the_statute_lacks_or_a_repealed_act_is_flagged_on_the_page_and_in_the_prompt():
    page = open_case_page(REPLIES, "document.querySelector('.case-research textarea')", "research")
    page.eval("""(() => { document.querySelector('.research-question').value = %s;
        document.querySelector('.research-form').requestSubmit(); return true; })()""" % json.dumps(RESEARCH["query"]))
    page.wait("document.querySelector('.research-articles li')")
    rows = page.eval("[...document.querySelectorAll('.research-articles li')].map(l => l.innerText)")
    for row, (cited, label) in zip(rows, [("《民法典》第一千三百零一条", "条文未找到"), ("《合同法》第一百零七条", "已废止"),
                                          ("《民法典》第五百七十七条", "条文已核对"), ("《公司法》第五条", "未逐条核对"),
                                          ("第九条", "未能核对")]):
        assert row.startswith(cited) and label in row, (cited, label, row)
    assert "官方文本共 1260 条" in rows[0] and XSS in rows[1], rows
    warned = page.eval("[...document.querySelectorAll('.research-articles li')].map(l => l.classList.contains('warn'))")
    assert warned == [True, True, False, True, True], warned
    # The current code is listed, but never as current without the warning of its missing article.
    law = page.eval("document.querySelector('.research-law').innerText")
    assert "现行有效" in law and "条文未找到" in law, law
    text = page.eval("document.querySelector('.research-results').innerText")
    for code in ("article_not_found", "repealed", "verified", "something_new", "check_failed"):
        assert code not in text, code
    page.eval("document.querySelector('.research-articles').scrollIntoView(); true")
    page.screenshot("research-articles-1000x700.png")
    page.size(600, 500)
    page.settle()
    assert page.eval("document.querySelector('.case-sections').scrollWidth <= document.querySelector('.case-sections').clientWidth + 1")
    page.screenshot("research-articles-600x500.png")
    page.size(1000, 700)

    page.click_text(".research-results button", "送入案件对话")
    page.wait("window.__count('SubmitToTab') === 1")
    prompt = page.calls("ArmLegalResearchSubmission")[0][4]
    for shown in ("所引条文核对（官方法规原文）：", "1. 《民法典》第一千三百零一条：条文未找到——《中华人民共和国民法典》中没有第一千三百零一条",
                  "2. 《合同法》第一百零七条：已废止——", "   条文：当事人一方不履行合同义务", "4. 《公司法》第五条：未逐条核对——",
                  "5. 第九条：未能核对——"):
        assert shown in prompt, (shown, prompt)
    assert page.calls("SubmitToTab") == [[TABS[0]["id"], prompt]]
    page.assert_quiet()
    page.close()


run()

(function (options, consoleOrigin) {
  if (window.__halvanePkulawInstalled) return;
  window.__halvanePkulawInstalled = true;
  // The bindings as they are now, before any page script could replace them.
  var validate = window.__halvanePkulawValidateSession;
  var reportBinding = window.__halvanePkulawReport;
  var start = Date.now();
  var fingerprint = '', pointsBefore = '', clicked = false, clickAt = 0, reporting = false;
  var rewardsPath = '/api-portal/rewards/daily';

  function captureToken(url, name, value) {
    if (String(url).indexOf(rewardsPath) < 0) return;
    if (String(name).toLowerCase() !== 'authorization') return;
    var token = String(value).replace(/^bearer\s*/i, '');
    if (!token || typeof validate !== 'function') return;
    validate(token).then(function (fp) {
      if (typeof fp === 'string' && fp) fingerprint = fp;
    }, function () {});
  }
  function captureHeaders(url, headers) {
    if (!headers) return;
    if (typeof Headers !== 'undefined' && headers instanceof Headers) {
      headers.forEach(function (v, k) { captureToken(url, k, v); });
    } else if (Array.isArray(headers)) {
      headers.forEach(function (p) { if (p && p.length >= 2) captureToken(url, p[0], p[1]); });
    } else if (typeof headers === 'object') {
      Object.keys(headers).forEach(function (k) { captureToken(url, k, headers[k]); });
    }
  }
  var pageFetch = window.fetch;
  if (typeof pageFetch === 'function') {
    window.fetch = function (input, init) {
      try {
        var url = typeof input === 'string' ? input : (input && input.url) || String(input);
        captureHeaders(url, init && init.headers);
        if (input && typeof input === 'object' && input.headers) captureHeaders(url, input.headers);
      } catch (e) {}
      return pageFetch.apply(this, arguments);
    };
  }
  var pageOpen = XMLHttpRequest.prototype.open;
  var pageSetHeader = XMLHttpRequest.prototype.setRequestHeader;
  XMLHttpRequest.prototype.open = function (method, url) {
    try { this.__halvanePkulawURL = String(url); } catch (e) {}
    return pageOpen.apply(this, arguments);
  };
  XMLHttpRequest.prototype.setRequestHeader = function (name, value) {
    try { captureToken(this.__halvanePkulawURL || '', name, value); } catch (e) {}
    return pageSetHeader.apply(this, arguments);
  };

  function report(r) {
    if (reporting || typeof reportBinding !== 'function') return;
    reporting = true;
    r.nonce = options.nonce;
    var settle = function () { reporting = false; };
    try {
      reportBinding(r).then(settle, settle);
    } catch (e) {
      reporting = false;
    }
  }
  function pageText() { return (document.body && document.body.innerText) || ''; }
  function balance(text) {
    var at = text.indexOf('当前可用积分');
    if (at < 0) return '';
    var m = text.substr(at + '当前可用积分'.length, 100).match(/[0-9.,]+/);
    return m ? m[0].slice(0, 32) : '';
  }
  function label(el) {
    var s = (el.innerText || '').trim();
    if (!s) s = (el.getAttribute('aria-label') || '').trim();
    return s.replace(/\s+/g, ' ');
  }
  function containsAny(text, words) {
    for (var i = 0; i < words.length; i++) if (text.indexOf(words[i]) >= 0) return true;
    return false;
  }
  function tick() {
    if (location.origin !== consoleOrigin || location.pathname !== '/console/points') return;
    var text = pageText();
    if (!containsAny(text, ['我的积分', '使用账单', '每日赠送', '每日领取']) || text.slice(0, 500).indexOf('登录/注册') >= 0) return;
    var now = Date.now();
    if (!fingerprint) {
      if (now - start > 20000) report({message: '无法确认北大法宝登录账号，请重新打开控制台'});
      return;
    }
    if (options.expected && fingerprint !== options.expected) return;
    if (options.visible) {
      report({message: '已连接北大法宝账号，可关闭控制台返回 Halvane'});
      return;
    }
    var current = balance(text);
    if (!pointsBefore && current) pointsBefore = current;
    if (text.indexOf('今日已领取') >= 0) {
      report({success: true, alreadyClaimed: !clicked, attempted: clicked, pointsBefore: pointsBefore,
              pointsAfter: current, message: clicked ? '北大法宝每日积分领取成功' : '北大法宝今日积分已领取'});
      return;
    }
    if (!clicked) {
      var candidates = [];
      var order = 0;
      document.querySelectorAll('button, [role="button"]').forEach(function (el) {
        var index = order++;
        if (!el.offsetParent) return;
        var l = label(el);
        var n = Array.from(l).length;
        if (n < 1 || n > 16 || l.indexOf('领取') < 0) return;
        if (containsAny(l, ['已领取', '充值', '购买', '兑换', '查看', '去领'])) return;
        candidates.push({el: el, n: n, index: index});
      });
      candidates.sort(function (a, b) { return a.n - b.n || a.index - b.index; });
      if (candidates.length > 0) {
        candidates[0].el.click();
        clicked = true;
        clickAt = now;
      } else if (now - start > 25000) {
        report({message: '未找到北大法宝官方领取按钮，请在控制台手动检查'});
      }
      return;
    }
    if (now - clickAt > 20000) {
      report({attempted: true, pointsBefore: pointsBefore, pointsAfter: current,
              message: '已点击领取，但页面未确认到账，请在控制台核对'});
    }
  }
  setInterval(tick, 500);
  document.addEventListener('DOMContentLoaded', tick, {once: true});
})(%s, %ORIGIN%);

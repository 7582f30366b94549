/*
 * Behaviour of the service list: a click on a service asks the panel to start
 * that service's program.
 *
 * The request is
 *   GET http://<address>:<port>/RIXCNT?SvcUIPath=<path>&Cmd=<command>&AUTH=<block>
 * where the panel's listener decodes every value by its URL and UTF-8 rules.
 * encodeParam mirrors them exactly: UTF-8 of each UTF-16 code unit on its own
 * (a character above U+FFFF therefore gives two three-byte sequences), then
 * every byte other than a-z, A-Z, 0-9 and "_" as "%XX" with upper-case digits,
 * and the space as "+".
 *
 * Loaded by the page (global RixPage) and by node (module.exports).
 */
(function (root) {
  'use strict';

  var HEX = '0123456789ABCDEF';

  function appendByte(out, b) {
    if (b === 0x20) {
      out.push('+');
    } else if ((b >= 0x61 && b <= 0x7a) || (b >= 0x41 && b <= 0x5a) ||
               (b >= 0x30 && b <= 0x39) || b === 0x5f) {
      out.push(String.fromCharCode(b));
    } else {
      out.push('%', HEX.charAt(b >> 4), HEX.charAt(b & 15));
    }
  }

  function encodeParam(text) {
    var s = String(text);
    var out = [];
    for (var i = 0; i < s.length; i++) {
      var u = s.charCodeAt(i);
      if (u >= 1 && u <= 0x7f) {
        appendByte(out, u);
      } else if (u <= 0x7ff) {
        appendByte(out, 0xc0 | (u >> 6));
        appendByte(out, 0x80 | (u & 0x3f));
      } else {
        appendByte(out, 0xe0 | (u >> 12));
        appendByte(out, 0x80 | ((u >> 6) & 0x3f));
        appendByte(out, 0x80 | (u & 0x3f));
      }
    }
    return out.join('');
  }

  function buildCommandUrl(endpoint, path, cmd, auth) {
    return endpoint + '?SvcUIPath=' + encodeParam(path) + '&Cmd=' + encodeParam(cmd) +
           '&AUTH=' + encodeParam(auth);
  }

  // The listener answers without CORS headers, so the answer cannot be read;
  // a resolved request means the panel received it, a rejected one that
  // nothing answered.
  function send(url) {
    if (typeof root.fetch === 'function') {
      return root.fetch(url, {mode: 'no-cors', cache: 'no-store', credentials: 'omit'});
    }
    return new Promise(function (resolve) {
      var xhr = new root.XMLHttpRequest();
      xhr.open('GET', url, true);
      xhr.onloadend = function () { resolve(); };
      xhr.send();
    });
  }

  var statusTimer = null;

  function showStatus(text, kind) {
    var box = root.document.getElementById('rix-status');
    if (!box) {
      return;
    }
    box.textContent = text;
    box.className = 'status visible' + (kind === 'error' ? ' error' : '');
    if (statusTimer) {
      root.clearTimeout(statusTimer);
    }
    statusTimer = root.setTimeout(function () {
      box.className = 'status' + (kind === 'error' ? ' error' : '');
    }, kind === 'error' ? 6000 : 2500);
  }

  function findPanel(node) {
    while (node && node.nodeType === 1) {
      if (node.classList.contains('svc-panel')) {
        return node;
      }
      node = node.parentNode;
    }
    return null;
  }

  function openService(button) {
    if (button.getAttribute('aria-busy') === 'true') {
      return null;  // one request per click, not one per impatient double click
    }
    var panel = findPanel(button);
    if (!panel) {
      return null;
    }
    var url = buildCommandUrl(panel.getAttribute('data-endpoint') || '',
                              button.getAttribute('data-path') || '',
                              button.getAttribute('data-cmd') || '',
                              button.getAttribute('data-auth') || '');
    var name = button.getAttribute('data-name') || 'the service';
    button.setAttribute('aria-busy', 'true');
    showStatus('Opening ' + name + '\u2026', 'info');
    var release = function () {
      root.setTimeout(function () { button.removeAttribute('aria-busy'); }, 800);
    };
    return send(url).then(function () {
      showStatus(name + ' is starting.', 'info');
      release();
    }, function () {
      showStatus('The panel did not answer. Close this window, open it again and retry.', 'error');
      release();
    });
  }

  // A logo that is missing or unreadable falls back to the transparent spacer,
  // so the service's initial shows instead of a broken image.
  function setUpLogos(doc) {
    var panels = doc.querySelectorAll('.svc-panel');
    for (var p = 0; p < panels.length; p++) {
      var spacer = panels[p].getAttribute('data-spacer') || '';
      var images = panels[p].querySelectorAll('img.svc-logo-img');
      for (var i = 0; i < images.length; i++) {
        watchLogo(images[i], spacer);
      }
    }
  }

  function watchLogo(img, spacer) {
    if (img.getAttribute('src') === spacer) {
      return;
    }
    var loaded = function () {
      if (img.naturalWidth > 0 && img.getAttribute('src') !== spacer) {
        img.parentNode.classList.add('has-logo');
      }
    };
    var failed = function () {
      img.removeEventListener('error', failed);
      img.parentNode.classList.remove('has-logo');
      img.setAttribute('src', spacer);
    };
    img.addEventListener('load', loaded);
    img.addEventListener('error', failed);
    if (img.complete) {
      if (img.naturalWidth > 0) {
        loaded();
      } else {
        failed();
      }
    }
  }

  function setUp(doc) {
    setUpLogos(doc);
    doc.addEventListener('click', function (event) {
      var node = event.target;
      while (node && node.nodeType === 1 && !node.classList.contains('svc-open')) {
        node = node.parentNode;
      }
      if (node && node.nodeType === 1) {
        event.preventDefault();
        openService(node);
      }
    });
  }

  var api = {
    encodeParam: encodeParam,
    buildCommandUrl: buildCommandUrl,
    openService: openService
  };

  if (root.document) {
    if (root.document.readyState === 'loading') {
      root.document.addEventListener('DOMContentLoaded', function () { setUp(root.document); });
    } else {
      setUp(root.document);
    }
  }
  root.RixPage = api;
  if (typeof module === 'object' && module.exports) {
    module.exports = api;
  }
})(typeof window !== 'undefined' ? window : globalThis);

'use strict';
// JSON out with bigint kept exact: JSON.stringify refuses bigint, and a
// nanosecond time passed as a number would already be rounded.

function stringify(value) {
  switch (typeof value) {
    case 'bigint': return value.toString();
    case 'string': return JSON.stringify(value);
    case 'number': return Number.isFinite(value) ? String(value) : 'null';
    case 'boolean': return value ? 'true' : 'false';
    case 'object': {
      if (value === null) return 'null';
      if (typeof value.toJSON === 'function') return stringify(value.toJSON());
      if (Array.isArray(value)) {
        return '[' + value.map((v) => { const s = stringify(v); return s === undefined ? 'null' : s; }).join(',') + ']';
      }
      const parts = [];
      for (const key of Object.keys(value)) {
        const s = stringify(value[key]);
        if (s !== undefined) parts.push(JSON.stringify(key) + ':' + s);
      }
      return '{' + parts.join(',') + '}';
    }
    default: return undefined;  // undefined, functions, symbols: left out, as JSON.stringify does
  }
}

module.exports = { stringify };

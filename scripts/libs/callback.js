// callback.js: Callback, stored callbacks. A callback is a function, or a descriptor
// {callback, scope, args} made by Callback.define that remembers its own scope and trailing
// arguments; Callback.invoke calls either form. Used by the managers to keep completion
// handlers with their context.

var Callback = {
  // An argument list as an array: undefined gives [], any other non-array value [value].
  toArgs: function (args) {
    if (args === undefined) return [];
    return Object.prototype.toString.call(args) == "[object Array]" ? args : [args];
  },

  // Nothing for null or undefined; a function is applied with `scope` and `args`; a descriptor
  // with its own scope (or `scope`) and `args` followed by its own args. Returns the result.
  invoke: function (callback, args, scope) {
    if (callback === null || callback === undefined) return undefined;
    if (typeof callback == "function") return callback.apply(scope, Callback.toArgs(args));
    if (typeof callback != "object" || typeof callback.callback != "function" && typeof callback.callback != "object")
      throw new TypeError("Callback.invoke: neither a function nor a callback descriptor");
    var own = callback.scope !== undefined && callback.scope !== null ? callback.scope : scope;
    return Callback.invoke(callback.callback, Callback.toArgs(args).concat(Callback.toArgs(callback.args)), own);
  },

  define: function (callback, scope, userArgs) {
    return {callback: callback, scope: scope, args: userArgs};
  }
};

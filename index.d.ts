// Declarations of the engine's JavaScript surface: every export of the addon, its option and
// result records, enumerations and classes. The Node suites check these against what the addon
// registers and against the records it converts, so the two cannot drift apart.

// ---------------------------------------------------------------------------------------------
// Errors and callbacks

/** The Node-API status name carried as `code` by every error the engine throws or rejects with. */
export type EngineErrorCode =
  | 'InvalidArg' | 'ObjectExpected' | 'StringExpected' | 'NameExpected' | 'FunctionExpected'
  | 'NumberExpected' | 'BooleanExpected' | 'ArrayExpected' | 'GenericFailure' | 'PendingException'
  | 'Cancelled' | 'EscapeCalledTwice' | 'HandleScopeMismatch' | 'CallbackScopeMismatch' | 'QueueFull'
  | 'Closing' | 'BigintExpected' | 'DateExpected' | 'ArrayBufferExpected'
  | 'DetachableArraybufferExpected' | 'WouldDeadlock' | 'NoExternalBuffersAllowed' | 'Unknown';

/**
 * An error thrown by an export (bad arguments or options) or rejecting one of its promises (a
 * failure of the work, "Aborted: Timeout", "Aborted: Signal"). A task aborted before it started
 * rejects with an error whose `name` is "AbortError" and `code` "Cancelled".
 */
export interface EngineError extends Error {
  code: EngineErrorCode;
}

/**
 * A streaming callback: called with `null` and the next value, or with only the error when a value
 * could not be converted. An exception it throws becomes the host's uncaught exception (the
 * `process` 'uncaughtException' event); the call goes on and settles as usual.
 */
export type StreamCallback<T> = (error: EngineError | null, value: T) => void;

// ---------------------------------------------------------------------------------------------
// Enumerations: objects whose members are read-only and not enumerable

export declare const AstMatchStrictness: {
  readonly Cst: 'cst';
  readonly Smart: 'smart';
  readonly Ast: 'ast';
  readonly Relaxed: 'relaxed';
  readonly Signature: 'signature';
  readonly Template: 'template';
};
export type AstMatchStrictness = (typeof AstMatchStrictness)[keyof typeof AstMatchStrictness];

export declare const IsoChangeKind: { readonly Added: 0; readonly Modified: 1; readonly Removed: 2 };
export type IsoChangeKind = (typeof IsoChangeKind)[keyof typeof IsoChangeKind];

export declare const IsoBackendKind: {
  readonly Apfs: 0;
  readonly Btrfs: 1;
  readonly Zfs: 2;
  readonly LinuxReflink: 3;
  readonly Overlayfs: 4;
  readonly WindowsBlockClone: 5;
  readonly Projfs: 6;
  readonly Rcopy: 7;
};
export type IsoBackendKind = (typeof IsoBackendKind)[keyof typeof IsoBackendKind];

export declare const KeyEventType: { readonly Press: 1; readonly Repeat: 2; readonly Release: 3 };
export type KeyEventType = (typeof KeyEventType)[keyof typeof KeyEventType];

export declare const GrepOutputMode: {
  readonly Content: 'content';
  readonly Count: 'count';
  readonly FilesWithMatches: 'filesWithMatches';
};
export type GrepOutputMode = (typeof GrepOutputMode)[keyof typeof GrepOutputMode];

export declare const MacOSAppearance: { readonly Dark: 'dark'; readonly Light: 'light' };
export type MacOSAppearance = (typeof MacOSAppearance)[keyof typeof MacOSAppearance];

export declare const ProcessStatus: { readonly Running: 'running'; readonly Exited: 'exited' };
export type ProcessStatus = (typeof ProcessStatus)[keyof typeof ProcessStatus];

export declare const Ellipsis: { readonly Unicode: 0; readonly Ascii: 1; readonly Omit: 2 };
export type Ellipsis = (typeof Ellipsis)[keyof typeof Ellipsis];

export declare const Encoding: { readonly O200kBase: 'O200kBase'; readonly Cl100kBase: 'Cl100kBase' };
export type Encoding = (typeof Encoding)[keyof typeof Encoding];

export declare const FileType: { readonly File: 1; readonly Dir: 2; readonly Symlink: 3 };
export type FileType = (typeof FileType)[keyof typeof FileType];

// ---------------------------------------------------------------------------------------------
// Option records. An absent field (missing or `undefined`) takes the service's default; `null` is
// a wrong type; a field not declared here is ignored. Numbers are unsigned 32-bit unless said
// otherwise. `timeoutMs` counts from the call, and 0 times out at once.

/**
 * An `AbortSignal` (from `AbortController`); aborting it cancels the call. Declared by its shape so
 * that the declarations need neither the DOM library nor Node's types. A value without a boolean
 * `aborted` and an `addEventListener` method (the controller itself, `null`) throws `InvalidArg`.
 */
export interface AbortSignalLike {
  readonly aborted: boolean;
  readonly reason?: unknown;
  addEventListener(type: 'abort', listener: (this: any, event: any) => any, options?: any): void;
  removeEventListener(type: 'abort', listener: (this: any, event: any) => any, options?: any): void;
}

export interface MinimizerOptions {
  enabled?: boolean;
  settingsPath?: string;
  settingsHash?: string;
  only?: string[];
  except?: string[];
  maxCaptureBytes?: number;
}

export interface ShellOptions {
  /** Variables set on top of the host's environment when the session's interpreter is made. */
  sessionEnv?: Record<string, string>;
  /** A file sourced when the session's interpreter is made. */
  snapshotPath?: string;
  minimizer?: MinimizerOptions;
}

export interface ShellRunOptions {
  command: string;
  cwd?: string;
  /** Variables set for this command only. */
  env?: Record<string, string>;
  timeoutMs?: number;
  signal?: AbortSignalLike;
}

export interface ShellExecuteOptions {
  command: string;
  cwd?: string;
  env?: Record<string, string>;
  sessionEnv?: Record<string, string>;
  timeoutMs?: number;
  snapshotPath?: string;
  minimizer?: MinimizerOptions;
  signal?: AbortSignalLike;
}

export interface PtyStartOptions {
  /** Run as `sh -lc <command>` (`sh` from PATH: a POSIX shell, not bash), or by `shell`. */
  command: string;
  /**
   * The command's working directory; the home directory when absent. One that is not a directory
   * rejects the start ("Failed to spawn PTY command: working directory …"): a command meant for
   * one folder (`rm -rf build`) never runs in another because its `cwd` was mistyped.
   */
  cwd?: string;
  env?: Record<string, string>;
  timeoutMs?: number;
  signal?: AbortSignalLike;
  /** Terminal width, unsigned 16-bit. */
  cols?: number;
  /** Terminal height, unsigned 16-bit. */
  rows?: number;
  /** The program that runs `command` with `-lc` (`/c` for cmd, `-Command` for PowerShell); `sh` by default. */
  shell?: string;
}

export interface ProcessTerminateOptions {
  /** Signal the process group rather than the process tree. */
  group?: boolean;
  /** Wait after SIGTERM before SIGKILL, in milliseconds (signed 32-bit). */
  gracefulMs?: number;
  timeoutMs?: number;
  signal?: AbortSignalLike;
}

export interface ProcessWaitOptions {
  timeoutMs?: number;
  signal?: AbortSignalLike;
}

export interface MacOSPowerAssertionOptions {
  reason?: string;
  idle?: boolean;
  system?: boolean;
  user?: boolean;
  display?: boolean;
}

export interface HtmlToMarkdownOptions {
  cleanContent?: boolean;
  skipImages?: boolean;
  signal?: AbortSignalLike;
}

export interface GrepOptions {
  pattern: string;
  path: string;
  glob?: string;
  type?: string;
  ignoreCase?: boolean;
  /**
   * Matches may span lines, and `^` and `$` anchor at every line. Without it they anchor at the
   * search position (a file's start, then where the last match ended) and at the very end of the
   * file only: `^import` finds just a file's first run of import lines, `;$` only a last line
   * without a line break.
   */
  multiline?: boolean;
  hidden?: boolean;
  gitignore?: boolean;
  cache?: boolean;
  maxCount?: number;
  offset?: number;
  contextBefore?: number;
  contextAfter?: number;
  context?: number;
  maxColumns?: number;
  mode?: GrepOutputMode;
  signal?: AbortSignalLike;
  timeoutMs?: number;
}

export interface SearchOptions {
  pattern: string;
  ignoreCase?: boolean;
  /** As in `GrepOptions`: without it `^` and `$` anchor at the search position and the end of the text. */
  multiline?: boolean;
  maxCount?: number;
  offset?: number;
  contextBefore?: number;
  contextAfter?: number;
  context?: number;
  maxColumns?: number;
  mode?: GrepOutputMode;
}

export interface GlobOptions {
  pattern: string;
  path: string;
  fileType?: FileType;
  recursive?: boolean;
  hidden?: boolean;
  maxResults?: number;
  gitignore?: boolean;
  cache?: boolean;
  sortByMtime?: boolean;
  includeNodeModules?: boolean;
  signal?: AbortSignalLike;
  timeoutMs?: number;
}

export interface FuzzyFindOptions {
  query: string;
  path: string;
  hidden?: boolean;
  gitignore?: boolean;
  cache?: boolean;
  maxResults?: number;
  signal?: AbortSignalLike;
  timeoutMs?: number;
}

export interface ListWorkspaceOptions {
  path: string;
  maxDepth: number;
  hidden?: boolean;
  gitignore?: boolean;
  collectAgentsMd?: boolean;
  timeoutMs?: number;
  signal?: AbortSignalLike;
}

export interface AstFindOptions {
  patterns?: string[];
  lang?: string;
  path?: string;
  glob?: string;
  selector?: string;
  strictness?: AstMatchStrictness;
  limit?: number;
  offset?: number;
  includeMeta?: boolean;
  context?: number;
  signal?: AbortSignalLike;
  timeoutMs?: number;
}

export interface AstReplaceOptions {
  /** Code pattern to replacement template. */
  rewrites?: Record<string, string>;
  lang?: string;
  path?: string;
  glob?: string;
  selector?: string;
  strictness?: AstMatchStrictness;
  /** Files are written only with `dryRun: false`; absent, the edits are reported and nothing is written. */
  dryRun?: boolean;
  maxReplacements?: number;
  maxFiles?: number;
  failOnParseError?: boolean;
  signal?: AbortSignalLike;
  timeoutMs?: number;
}

export interface SummaryOptions {
  code: string;
  lang?: string;
  path?: string;
  minBodyLines?: number;
  minCommentLines?: number;
  unfoldUntilLines?: number;
  unfoldLimitLines?: number;
}

export interface BlockRangeOptions {
  code: string;
  lang?: string;
  path?: string;
  /** 1-based line whose enclosing block is wanted. */
  line: number;
}

/** The colour text written before each kind of token. */
export interface HighlightColors {
  comment: string;
  keyword: string;
  function: string;
  variable: string;
  string: string;
  number: string;
  type: string;
  operator: string;
  punctuation: string;
  inserted?: string;
  deleted?: string;
}

export interface IsoDiffOptions {
  timeoutMs?: number;
  signal?: AbortSignalLike;
}

// ---------------------------------------------------------------------------------------------
// Result records. Optional properties exist only when they have a value.

export interface MinimizedOutput {
  /** Label of the filter that shrank the output. */
  filter: string;
  text: string;
  originalText: string;
  inputBytes: number;
  outputBytes: number;
}

export interface ShellRunResult {
  cancelled: boolean;
  timedOut: boolean;
  exitCode?: number;
  /** Present only when the minimizer changed the output. */
  minimized?: MinimizedOutput;
  /** What was wrong with the minimizer's settings file (a path that is no regular file, a hash
   * that does not match, filters that do not load): the file, or that part of it, was left out. */
  minimizerWarnings?: string[];
}

export interface PtyRunResult {
  cancelled: boolean;
  timedOut: boolean;
  exitCode?: number;
}

export interface BashFixupResult {
  command: string;
  stripped: string[];
}

/** Lines and columns count from 1 (columns in characters; `endColumn` is just past the match). */
export interface AstMatch {
  path: string;
  text: string;
  byteStart: number;
  byteEnd: number;
  startLine: number;
  startColumn: number;
  endLine: number;
  endColumn: number;
  /** Meta-variable name to captured text, when `includeMeta` was set. */
  metaVariables?: Record<string, string>;
}

export interface AstFindResult {
  matches: AstMatch[];
  totalMatches: number;
  filesWithMatches: number;
  filesSearched: number;
  limitReached: boolean;
  parseErrors?: string[];
}

/** Positions as in `AstMatch`. */
export interface AstReplaceChange {
  path: string;
  before: string;
  after: string;
  byteStart: number;
  byteEnd: number;
  deletedLength: number;
  startLine: number;
  startColumn: number;
  endLine: number;
  endColumn: number;
}

export interface AstReplaceFileChange {
  path: string;
  count: number;
}

export interface AstReplaceResult {
  changes: AstReplaceChange[];
  fileChanges: AstReplaceFileChange[];
  totalReplacements: number;
  filesTouched: number;
  filesSearched: number;
  applied: boolean;
  limitReached: boolean;
  parseErrors?: string[];
}

export interface SummarySegment {
  kind: 'kept' | 'elided';
  startLine: number;
  endLine: number;
  text?: string;
}

export interface SummaryResult {
  parsed: boolean;
  elided: boolean;
  totalLines: number;
  segments: SummarySegment[];
  language?: string;
}

export interface BlockRange {
  startLine: number;
  endLine: number;
}

export interface ContextLine {
  lineNumber: number;
  line: string;
}

export interface GrepMatch {
  path: string;
  lineNumber: number;
  line: string;
  contextBefore?: ContextLine[];
  contextAfter?: ContextLine[];
  truncated?: boolean;
  matchCount?: number;
}

export interface GrepResult {
  matches: GrepMatch[];
  totalMatches: number;
  filesWithMatches: number;
  filesSearched: number;
  limitReached?: boolean;
}

export interface SearchMatch {
  lineNumber: number;
  line: string;
  contextBefore?: ContextLine[];
  contextAfter?: ContextLine[];
  truncated?: boolean;
}

export interface SearchResult {
  matches: SearchMatch[];
  matchCount: number;
  limitReached: boolean;
  /** "{status}, {message}" when the search failed (a pattern that does not compile, say). */
  error?: string;
}

export interface GlobMatch {
  path: string;
  fileType: FileType;
  mtime?: number;
  size?: number;
}

export interface GlobResult {
  matches: GlobMatch[];
  totalMatches: number;
}

export interface FuzzyMatch {
  path: string;
  isDirectory: boolean;
  score: number;
}

export interface FuzzyFindResult {
  matches: FuzzyMatch[];
  totalMatches: number;
}

export interface ListWorkspaceResult {
  entries: GlobMatch[];
  agentsMdFiles: string[];
  truncated: boolean;
}

export interface IsoProbeResult {
  available: boolean;
  kind: IsoBackendKind;
  reason?: string;
}

export interface IsoResolution {
  kind: IsoBackendKind;
  candidates: IsoBackendKind[];
  fellBack: boolean;
  reason?: string;
}

export interface IsoChange {
  path: string;
  op: IsoChangeKind;
  diff?: string;
}

export interface IsoDiffResult {
  files: IsoChange[];
}

export interface KittyKeyEvent {
  codepoint: number;
  modifier: number;
  shiftedKey?: number;
  baseLayoutKey?: number;
  eventType?: KeyEventType;
}

export interface ExtractedSegments {
  before: string;
  beforeWidth: number;
  after: string;
  afterWidth: number;
}

export interface SlicedText {
  text: string;
  width: number;
}

export interface ClipboardImage {
  data: Uint8Array;
  mimeType: string;
}

export interface WorkProfile {
  /** A line per call stack, "region;…;region microseconds", the largest first. */
  folded: string;
  summary: string;
  totalMs: number;
  sampleCount: number;
  svg?: string;
}

// ---------------------------------------------------------------------------------------------
// Functions, in catalogue order

export declare function astEdit(options: AstReplaceOptions): Promise<AstReplaceResult>;
export declare function astGrep(options: AstFindOptions): Promise<AstFindResult>;
export declare function isoDiff(source: string, copy: string, options?: IsoDiffOptions | null): Promise<IsoDiffResult>;
export declare function isoStop(kind: IsoBackendKind | null | undefined, copy: string): Promise<void>;
export declare function isoProbe(kind?: IsoBackendKind | null): IsoProbeResult;
export declare function isoStart(kind: IsoBackendKind | null | undefined, source: string, copy: string): Promise<void>;
/**
 * Always `IsoBackendKind.Apfs`, the default kind: on Linux a reflink clone, which only some file
 * systems can make. Ask `isoResolve()` for the kind that works here before `isoStart`.
 */
export declare function isoBackend(): IsoBackendKind;
export declare function isoResolve(preferred?: IsoBackendKind | null): IsoResolution;
export declare function isoIsUnavailableError(message: string): boolean;
export declare function htmlToMarkdown(html: string, options?: HtmlToMarkdownOptions | null): Promise<string>;
/** The key id of a key sequence, or null. */
export declare function parseKey(data: string, kittyProtocolActive: boolean): string | null;
export declare function matchesKey(data: string, keyId: string, kittyProtocolActive: boolean): boolean;
export declare function parseKittySequence(data: string): KittyKeyEvent | null;
/** `codepoint` is signed 32-bit, `modifier` unsigned 32-bit. */
export declare function matchesKittySequence(data: string, codepoint: number, modifier: number): boolean;
export declare function matchesLegacySequence(data: string, keyName: string): boolean;
/** Where the engine spent its time over the last `windowSeconds`. */
export declare function getWorkProfile(windowSeconds: number): WorkProfile;
/** The version sentinel: takes nothing, returns undefined. */
export declare function __vornNativesV0_2_10(...args: unknown[]): undefined;
export declare function fuzzyFind(options: FuzzyFindOptions): Promise<FuzzyFindResult>;
export declare function highlightCode(code: string, lang: string | null | undefined, colors: HighlightColors): string;
/**
 * Whether `highlightCode` knows the language. Structural search (`astGrep`, `astEdit`,
 * `summarizeCode`) has grammars of its own, a different set.
 */
export declare function supportsLanguage(name: string): boolean;
export declare function getSupportedLanguages(): string[];
/**
 * Searches a file or a directory tree. A directory search also hands each match of the result to
 * `onMatch`, in order, before the promise settles; a search of a single file reports in the result only.
 * Files over 4 MiB (4194304 bytes) are not read: a walk leaves them out (not counted in
 * `filesSearched`), and a file named by `path` rejects with "File too large: …".
 */
export declare function grep(options: GrepOptions, onMatch?: StreamCallback<GrepMatch> | null): Promise<GrepResult>;
export declare function search(content: string | Uint8Array, options: SearchOptions): SearchResult;
/** Without `multiline`, `^` and `$` anchor at the start and the end of `content` only. */
export declare function hasMatch(
  content: string | Uint8Array,
  pattern: string | Uint8Array,
  ignoreCase?: boolean | null,
  multiline?: boolean | null,
): boolean;
export declare function listWorkspace(options: ListWorkspaceOptions): Promise<ListWorkspaceResult>;
export declare function detectMacOSAppearance(): MacOSAppearance;
export declare function glob(options: GlobOptions, onMatch?: StreamCallback<GlobMatch> | null): Promise<GlobResult>;
export declare function visibleWidth(text: string, tabWidth: number): number;
export declare function extractSegments(
  line: string,
  beforeEnd: number,
  afterStart: number,
  afterWidth: number,
  strict: boolean,
  tabWidth: number,
): ExtractedSegments;
export declare function sliceWithWidth(
  line: string,
  startCol: number,
  width: number,
  strict: boolean | null | undefined,
  tabWidth: number,
): SlicedText;
export declare function truncateToWidth(
  text: string,
  maxWidth: number,
  ellipsis: Ellipsis | null | undefined,
  pad: boolean | null | undefined,
  tabWidth: number,
): string;
export declare function wrapTextWithAnsi(text: string, width: number, tabWidth: number): string[];
export declare function blockRangeAt(options: BlockRangeOptions): BlockRange | null;
export declare function executeShell(
  options: ShellExecuteOptions,
  onChunk?: StreamCallback<string> | null,
): Promise<ShellRunResult>;
export declare function applyBashFixups(command: string): BashFixupResult;
/** Sixel text of an image (PNG, JPEG, GIF, WebP, TIFF) scaled to `width` x `height` pixels. */
export declare function encodeSixel(image: Uint8Array, width: number, height: number): string;
/** The number of tokens of the text, or their sum over a list of texts (o200k_base by default). */
export declare function countTokens(input: string | string[], encoding?: Encoding | null): number;
export declare function summarizeCode(options: SummaryOptions): SummaryResult;
export declare function invalidateFsScanCache(path?: string | null): void;
export declare function copyToClipboard(text: string): void;
export declare function readImageFromClipboard(): Promise<ClipboardImage | null>;

// ---------------------------------------------------------------------------------------------
// Classes

/**
 * A persistent shell session: state (variables, functions, cwd, jobs) carries from run to run.
 * A run that ends in `exit` or fails drops the interpreter, and the next run starts a fresh one from
 * the session's options; a run queued while that run was still going may yet get the old one. A
 * cancelled run drops the interpreter only when no run is waiting.
 */
export declare class Shell {
  constructor(options?: ShellOptions | null);
  /**
   * Runs one command; runs of one Shell queue behind each other (a run's `timeoutMs` includes its
   * wait). Output streams to `onChunk`.
   */
  run(options: ShellRunOptions, onChunk?: StreamCallback<string> | null): Promise<ShellRunResult>;
  /** Cancels the active run, if any; never rejects. */
  abort(): Promise<void>;
}

/** A command on a pseudo-terminal. */
export declare class PtySession {
  constructor();
  /**
   * Runs one command at a time (a second start throws "PTY session already running"). A time-out
   * or abort while it runs resolves with `timedOut` or `cancelled`; one that comes before it has
   * started rejects with "PTY setup cancelled before …".
   */
  start(options: PtyStartOptions, onChunk?: StreamCallback<string> | null): Promise<PtyRunResult>;
  /** `write`, `resize` and `kill` throw "PTY session is not running" between runs. */
  write(text: string): void;
  /** Columns and rows, unsigned 16-bit each. */
  resize(cols: number, rows: number): void;
  kill(): void;
}

/** A process of the machine, identified by pid and start time; made only by its static methods. */
export declare class Process {
  private constructor();
  static fromPid(pid: number): Process | null;
  static fromPath(path: string): Process[];
  readonly pid: number;
  readonly ppid: number | null;
  status(): ProcessStatus;
  args(): string[];
  children(): Process[];
  groupId(): number | null;
  /** Signals the process and its descendants; answers how many were signalled (0, nothing
   * signalled, for a tree that holds the host: pid 1, the host or one of its ancestors). */
  killTree(signal?: number | null): number;
  /** SIGTERM, then SIGKILL after `gracefulMs`; resolves whether the process ended. An abort rejects
   * with "Aborted: Signal". */
  terminate(options?: ProcessTerminateOptions | null): Promise<boolean>;
  /** Resolves whether the process ended within the time limit; an abort rejects with "Aborted: Signal". */
  waitForExit(options?: ProcessWaitOptions | null): Promise<boolean>;
}

/** Follows the desktop's light or dark appearance until stopped. */
export declare class MacAppearanceObserver {
  private constructor();
  static start(callback: StreamCallback<MacOSAppearance>): MacAppearanceObserver;
  stop(): void;
}

/** Keeps the machine (or display) awake until stopped. */
export declare class MacOSPowerAssertion {
  private constructor();
  static start(options?: MacOSPowerAssertionOptions | null): MacOSPowerAssertion;
  stop(): void;
}

// The default export is the whole catalogue, as `require('vorn-engine')` gives it.
import * as self from './index.js';
declare const engine: Omit<typeof self, 'default'>;
export default engine;

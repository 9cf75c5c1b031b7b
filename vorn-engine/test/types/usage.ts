// Uses every export through the package name; the package suite type-checks it with --strict.
import engine, {
  AstMatchStrictness, Ellipsis, Encoding, FileType, GrepOutputMode, IsoBackendKind, IsoChangeKind,
  KeyEventType, MacOSAppearance, ProcessStatus,
  MacAppearanceObserver, MacOSPowerAssertion, Process, PtySession, Shell,
  __vornNativesV0_2_10, applyBashFixups, astEdit, astGrep, blockRangeAt, copyToClipboard, countTokens,
  detectMacOSAppearance, encodeSixel, executeShell, extractSegments, fuzzyFind, getSupportedLanguages,
  getWorkProfile, glob, grep, hasMatch, highlightCode, htmlToMarkdown, invalidateFsScanCache, isoBackend,
  isoDiff, isoIsUnavailableError, isoProbe, isoResolve, isoStart, isoStop, listWorkspace, matchesKey,
  matchesKittySequence, matchesLegacySequence, parseKey, parseKittySequence, readImageFromClipboard, search,
  sliceWithWidth, summarizeCode, supportsLanguage, truncateToWidth, visibleWidth, wrapTextWithAnsi,
} from 'vorn-engine';
import type {
  AstFindResult, AstReplaceResult, BashFixupResult, BlockRange, ClipboardImage, EngineError, ExtractedSegments,
  FuzzyFindResult, GlobMatch, GlobResult, GrepMatch, GrepResult, HighlightColors, IsoChange, IsoDiffResult,
  IsoProbeResult, IsoResolution, KittyKeyEvent, ListWorkspaceResult, PtyRunResult, SearchResult, ShellRunResult,
  SlicedText, SummaryResult, WorkProfile, AbortSignalLike,
} from 'vorn-engine';

export async function everything(signal: AbortSignalLike): Promise<void> {
  const shell = new Shell({ sessionEnv: { A: '1' }, minimizer: { enabled: true, only: ['ls'] } });
  const ran: ShellRunResult = await shell.run({ command: 'echo hi', cwd: '/', timeoutMs: 1000, signal }, (err, chunk) => {
    if (err) throw err;
    const text: string = chunk;
    void text;
  });
  const code: number | undefined = ran.exitCode;
  const filter: string | undefined = ran.minimized?.filter;
  await shell.abort();
  const once: ShellRunResult = await executeShell({ command: 'true', sessionEnv: {}, snapshotPath: '/tmp/s' });
  const fixed: BashFixupResult = applyBashFixups('ls | head');

  const pty = new PtySession();
  const done: PtyRunResult = await pty.start({ command: 'ls', cols: 80, rows: 24, shell: '/bin/sh' }, (_e, c) => c.length);
  pty.write('q');
  pty.resize(100, 30);
  pty.kill();

  const proc: Process | null = Process.fromPid(1234);
  if (proc) {
    const pid: number = proc.pid;
    const ppid: number | null = proc.ppid;
    const status: ProcessStatus = proc.status();
    const running: boolean = status === ProcessStatus.Running;
    const args: string[] = proc.args();
    const kids: Process[] = proc.children();
    const group: number | null = proc.groupId();
    const count: number = kids[0]?.killTree(15) ?? 0;
    const ended: boolean = await proc.terminate({ group: false, gracefulMs: 100, timeoutMs: 100, signal });
    const exited: boolean = await proc.waitForExit({ timeoutMs: 10 });
    void [pid, ppid, running, args, group, count, ended, exited];
  }
  const byPath: Process[] = Process.fromPath('/bin/sh');

  const grepped: GrepResult = await grep(
    { pattern: 'x', path: '.', mode: GrepOutputMode.Content, context: 2, maxCount: 5 },
    (err: EngineError | null, m: GrepMatch) => { if (!err) void m.lineNumber; },
  );
  const searched: SearchResult = search(new Uint8Array([120]), { pattern: 'x', mode: 'count' });
  const matched: boolean = hasMatch('abc', 'b', true, null);
  const globbed: GlobResult = await glob({ pattern: '*.ts', path: '.', fileType: FileType.File }, (_e, m: GlobMatch) => m.path);
  const fuzzy: FuzzyFindResult = await fuzzyFind({ query: 'idx', path: '.', maxResults: 3 });
  const listed: ListWorkspaceResult = await listWorkspace({ path: '.', maxDepth: 2, collectAgentsMd: true });
  invalidateFsScanCache();
  invalidateFsScanCache('.');

  const found: AstFindResult = await astGrep({ patterns: ['f($A)'], lang: 'javascript', strictness: AstMatchStrictness.Smart, includeMeta: true });
  const meta: string | undefined = found.matches[0]?.metaVariables?.A;
  const edited: AstReplaceResult = await astEdit({ rewrites: { 'f($A)': 'g($A)' }, path: '.', dryRun: true, strictness: 'ast' });
  const summary: SummaryResult = summarizeCode({ code: 'x', lang: 'python', minBodyLines: 3 });
  const block: BlockRange | null = blockRangeAt({ code: 'x', line: 1 });
  const colors: HighlightColors = {
    comment: '', keyword: '', function: '', variable: '', string: '', number: '', type: '', operator: '', punctuation: '',
  };
  const lit: string = highlightCode('x', null, colors) + highlightCode('x', 'rust', { ...colors, inserted: '+' });
  const supported: boolean = supportsLanguage('TSX') && getSupportedLanguages().length > 0;
  const tokens: number = countTokens(['a', 'b'], Encoding.Cl100kBase) + countTokens('a');

  await isoStart(IsoBackendKind.Rcopy, '/src', '/copy');
  const diff: IsoDiffResult = await isoDiff('/src', '/copy', { timeoutMs: 1000 });
  const change: IsoChange | undefined = diff.files[0];
  const added: boolean = change?.op === IsoChangeKind.Added;
  await isoStop(null, '/copy');
  const probe: IsoProbeResult = isoProbe();
  const resolved: IsoResolution = isoResolve(IsoBackendKind.LinuxReflink);
  const backend: IsoBackendKind = isoBackend();
  const unavailable: boolean = isoIsUnavailableError('x');

  const md: string = await htmlToMarkdown('<p>x</p>', { cleanContent: true, skipImages: false });
  const key: string | null = parseKey('\x03', false);
  const keyed: boolean = matchesKey('\x03', 'ctrl+c', true) && matchesLegacySequence('\x1b[A', 'up');
  const kitty: KittyKeyEvent | null = parseKittySequence('\x1b[97;5u');
  const release: boolean = kitty?.eventType === KeyEventType.Release;
  const kittyMatch: boolean = matchesKittySequence('\x1b[97;5u', 97, 4);
  const profile: WorkProfile = getWorkProfile(60);
  const width: number = visibleWidth('abc', 4);
  const segments: ExtractedSegments = extractSegments('abc', 1, 2, 1, false, 4);
  const slice: SlicedText = sliceWithWidth('abc', 0, 2, undefined, 4);
  const cut: string = truncateToWidth('abcdef', 3, Ellipsis.Ascii, null, 4);
  const lines: string[] = wrapTextWithAnsi('a b c', 2, 4);
  const sixel: string = encodeSixel(new Uint8Array(8), 10, 10);
  copyToClipboard('x');
  const image: ClipboardImage | null = await readImageFromClipboard();
  const appearance: MacOSAppearance = detectMacOSAppearance();
  const dark: boolean = appearance === MacOSAppearance.Dark;
  const observer: MacAppearanceObserver = MacAppearanceObserver.start((_e, a: MacOSAppearance) => a);
  observer.stop();
  const assertion: MacOSPowerAssertion = MacOSPowerAssertion.start({ reason: 'build', idle: true });
  assertion.stop();
  const sentinel: undefined = __vornNativesV0_2_10();
  const same: boolean = engine.grep === grep;

  void [code, filter, once, fixed, done, byPath, grepped, searched, matched, globbed, fuzzy, listed, meta, edited,
    summary, block, lit, supported, tokens, added, probe, resolved, backend, unavailable, md, key, keyed, release,
    kittyMatch, profile, width, segments, slice, cut, lines, sixel, image, dark, sentinel, same];
}

// The demonstration session backend: the server, the partner and the partner's desktop are
// scripted inside the page, so every screen can run without the program. Same operations, event
// names and payloads as BackendIpc. With the query parameter `rapido`, every delay is a tenth;
// with `aceite=manual`, a partner that asks its user never accepts by itself after its delay, so
// a scenario's steps take as long as they take.

export const SENHA_FIXA_MOCK = 'lumen-prova-7319';

const ALVOS_SEM_CONFIRMACAO = new Set([888888888, 777777777, 999999999]);

const NOMES_RECENTES = [
  'Financeiro-02', null, 'Recepção', 'Servidor ERP', null, 'Caixa 3',
  'Notebook da Ana', 'Diretoria', null, 'Estoque', 'PC do Carlos', 'Sala 12',
];
const DURACOES_RECENTES = [720, 95, 3900, 40, 1260];

export function gerarCodigoVerificacao() {
  const v = crypto.getRandomValues(new Uint16Array(1))[0] % 10000;
  return String(v).padStart(4, '0');
}

function corDoTema(nome) {
  return getComputedStyle(document.documentElement).getPropertyValue(nome).trim() || '#033e66';
}

// The fake remote desktop: a 1280x720 canvas redrawn 30 times a second, as a 30 fps stream. At
// the tests' pace (`rapido`) it changes 5 times a second: encoding and decoding 30 pictures a
// second was most of the processor time of a test that shows a session, and no test looks at the
// motion.
export function criarTelaFalsa() {
  const fps = new URLSearchParams(location.search).get('rapido') ? 5 : 30;
  const canvas = document.createElement('canvas');
  canvas.width = 1280;
  canvas.height = 720;
  const g = canvas.getContext('2d');
  const cores = Object.fromEntries(
    ['--ondix-blue-deep', '--ondix-teal', '--ondix-card', '--ondix-bg', '--ondix-navy', '--ondix-blue-digital']
      .map((n) => [n, corDoTema(n)]),
  );
  let f = 0;
  const desenhar = () => {
    const grad = g.createLinearGradient(0, 0, 1280, 720);
    grad.addColorStop(0, cores['--ondix-blue-deep']);
    grad.addColorStop(1, cores['--ondix-teal']);
    g.fillStyle = grad;
    g.fillRect(0, 0, 1280, 720);
    g.fillStyle = cores['--ondix-card'];
    g.fillRect(160, 110, 760, 460);
    g.fillStyle = cores['--ondix-bg'];
    g.fillRect(160, 110, 760, 40);
    g.fillStyle = cores['--ondix-navy'];
    g.font = '600 22px Sora';
    g.fillText('Relatório mensal.xlsx', 176, 138);
    g.font = '400 18px Sora';
    for (let i = 0; i < 8; i++) {
      g.fillStyle = i % 2 === 0 ? cores['--ondix-card'] : cores['--ondix-bg'];
      g.fillRect(190, 180 + 44 * i, 700, 40);
      g.fillStyle = cores['--ondix-navy'];
      g.fillText(`Linha ${i + 1}`, 206, 206 + 44 * i);
    }
    const x = 700 + 200 * Math.sin(f / 20);
    const y = 400 + 120 * Math.cos(f / 25);
    g.fillStyle = cores['--ondix-blue-digital'];
    g.beginPath();
    g.moveTo(x, y);
    g.lineTo(x, y + 22);
    g.lineTo(x + 6, y + 17);
    g.lineTo(x + 11, y + 27);
    g.lineTo(x + 15, y + 25);
    g.lineTo(x + 10, y + 15);
    g.lineTo(x + 17, y + 15);
    g.closePath();
    g.fill();
    g.fillStyle = cores['--ondix-navy'];
    g.fillRect(0, 680, 1280, 40);
    f += 1;
  };
  desenhar();
  const timer = setInterval(desenhar, 1000 / fps);
  const stream = canvas.captureStream(fps);
  return {
    stream,
    parar() {
      clearInterval(timer);
      for (const tr of stream.getTracks()) tr.stop();
    },
  };
}

// The partner's side of a demonstration call: a peer connection that offers the fake desktop and
// opens the three data channels.
class HostFalso {
  constructor(mock, chamada) {
    this.mock = mock;
    this.chamada = chamada;
    mock.hostAtual = this;
    this.tela = criarTelaFalsa();
    this.pc = new RTCPeerConnection({ iceServers: [] });
    for (const tr of this.tela.stream.getVideoTracks()) this.pc.addTrack(tr, this.tela.stream);
    this.control = this.pc.createDataChannel('control', { ordered: true });
    this.ponteiro = this.pc.createDataChannel('pointer', { ordered: false, maxRetransmits: 0 });
    this.arquivo = this.pc.createDataChannel('file', { ordered: true });
    this.ofertaEnviada = false;
    this.candidatos = [];
    this.pc.onicecandidate = (e) => {
      const candidato = e.candidate ? e.candidate.toJSON() : null;
      if (this.ofertaEnviada) this.enviarCandidato(candidato);
      else this.candidatos.push(candidato);
    };
    this.control.onopen = () => mock.controlAberto(chamada);
    // What the viewer sent, newest last, for scenarios that check it (the last 200 texts).
    this.vistos = [];
    this.control.onmessage = (e) => {
      if (typeof e.data !== 'string') return;
      this.vistos.push(e.data);
      if (this.vistos.length > 200) this.vistos.shift();
    };
  }

  enviarCandidato(candidato) {
    this.mock.emitir('webrtcCandidato', { sessionId: this.chamada.sessionId, candidato });
  }

  async ofertar() {
    const oferta = await this.pc.createOffer();
    await this.pc.setLocalDescription(oferta);
    this.mock.emitir('webrtcOferta', {
      sessionId: this.chamada.sessionId,
      oferta: { type: 'offer', sdp: this.pc.localDescription.sdp },
      iceServers: [],
      relayOnly: false,
    });
    this.ofertaEnviada = true;
    for (const c of this.candidatos.splice(0)) this.enviarCandidato(c);
  }

  get controlAberto() {
    return this.control.readyState === 'open';
  }

  enviarControl(objeto) {
    if (this.controlAberto) this.control.send(JSON.stringify(objeto));
  }

  fechar() {
    this.tela.parar();
    this.pc.close();
  }
}

export class BackendMock {
  constructor(parametros = new URLSearchParams(location.search)) {
    this.tipo = 'mock';
    this.ouvintes = new Map();
    this.escala = parametros.get('rapido') ? 0.1 : 1;
    this.aceiteManual = parametros.get('aceite') === 'manual';
    this.pedido = null;
    this.sessao = null;
    this.chamada = null;
    this.tentativas = new Map();
    this.naoAssistido = { ligado: false, idsAutorizados: [] };
    this.timersFase = [];

    const primeira = parametros.get('primeira') === '1';
    const servidor = parametros.get('servidor');
    this.identidade = { deviceId: 482915307, nome: 'ESCRITORIO-01' };
    if (servidor === 'offline') this.servidor = { fase: 'offline', erro: { tipo: 'inacessivel' } };
    else if (servidor) this.servidor = { fase: servidor };
    else this.servidor = { fase: primeira ? 'registrando' : 'conectando' };
    if (primeira || servidor === 'registrando') this.identidade = null;
    if (!servidor) {
      if (primeira) {
        this.depoisFase(2500, () => {
          this.identidade = { deviceId: 482915307, nome: 'ESCRITORIO-01' };
          this.emitir('identidade', this.identidade);
          this.mudarServidor({ fase: 'conectando' });
          this.depoisFase(1200, () => this.mudarServidor({ fase: 'online' }));
        });
      } else {
        this.depoisFase(900, () => this.mudarServidor({ fase: 'online' }));
      }
    }
    if (parametros.get('naoAssistido') === 'ligado') {
      this.naoAssistido = { ligado: true, idsAutorizados: [615204873, 389771045] };
    }
    const segundosPedido = Number(parametros.get('pedido'));
    if (segundosPedido > 0) setTimeout(() => this.simularPedido(), segundosPedido * 1000);

    const n = parametros.has('recentes') ? Number(parametros.get('recentes')) : 12;
    const quantos = Math.min(20, Math.max(0, Number.isFinite(n) ? Math.trunc(n) : 12));
    const agora = Date.now();
    this.recentes = Array.from({ length: quantos }, (_, r) => ({
      direcao: r % 3 === 1 ? 'entrada' : 'saida',
      deviceId: 731406258 + 1111 * r,
      nome: NOMES_RECENTES[r % 12],
      inicioMs: agora - r * 7 * 3600000 - 25 * 60000,
      duracaoS: DURACOES_RECENTES[r % 5],
      caiu: r === 4,
    }));

    window.oxMock = {
      pedido: () => this.simularPedido(),
      encerrarRemoto: () => this.encerrarRemoto(),
      servidor: (fase) => this.mudarServidor(fase === 'offline' ? { fase, erro: { tipo: 'inacessivel' } } : { fase }),
      bloqueio: () => this.emitir('bloqueio', { bloqueadoPorSecs: 600 }),
      simular: (nome, payload) => this.simular(nome, payload),
      // A raw text from the partner on "control", as a misbehaving host would send it.
      controlHost: (texto) => this.hostAtual?.control.send(texto),
      // Raw bytes from the partner on "pointer", where only the viewer should write.
      ponteiroHost: (bytes) => this.hostAtual?.ponteiro.send(new Uint8Array(bytes)),
      // The control texts the scripted partner received from the viewer.
      controlVisto: () => [...(this.hostAtual?.vistos ?? [])],
      // What the scripted partner is doing now, for scenarios that wait on it.
      estado: () => ({
        chamada: this.chamada && { alvo: this.chamada.alvo, sessionId: this.chamada.sessionId },
        pedido: this.pedido,
        sessao: this.sessao,
      }),
    };
  }

  // Events
  on(nome, f) {
    if (!this.ouvintes.has(nome)) this.ouvintes.set(nome, new Set());
    const conjunto = this.ouvintes.get(nome);
    conjunto.add(f);
    return () => conjunto.delete(f);
  }

  emitir(nome, payload) {
    queueMicrotask(() => {
      for (const f of [...(this.ouvintes.get(nome) ?? [])]) {
        try {
          f(payload);
        } catch (e) {
          console.error(e);
        }
      }
    });
  }

  simular(nome, payload) {
    if (nome === 'servidor') this.servidor = payload;
    this.emitir(nome, payload);
  }

  mudarServidor(fase) {
    this.servidor = fase;
    this.emitir('servidor', fase);
  }

  depoisFase(ms, f) {
    this.timersFase.push(setTimeout(f, ms * this.escala));
  }

  // A timer of the call `c`, run only while `c` is the current call.
  depois(c, ms, f) {
    c.timers.push(setTimeout(() => {
      if (this.chamada === c) f();
    }, ms * this.escala));
  }

  esperar(ms) {
    return new Promise((r) => setTimeout(r, ms * this.escala));
  }

  // Snapshot and lists
  async obterEstado() {
    return { servidor: this.servidor, identidade: this.identidade, pedido: this.pedido, sessao: this.sessao };
  }

  async listarRecentes() {
    return this.recentes.map((r) => ({ ...r }));
  }

  async limparRecentes() {
    this.recentes = [];
    this.emitir('recentes', []);
  }

  async tentarNovamente() {
    this.timersFase.forEach(clearTimeout);
    this.timersFase = [];
    this.mudarServidor({ fase: 'conectando' });
    this.depoisFase(1200, () => this.mudarServidor({ fase: 'online' }));
  }

  // Outgoing call
  async conectar(alvo) {
    if (this.servidor.fase !== 'online') throw { codigo: 'servidor_offline' };
    if (!(alvo >= 100000000 && alvo <= 999999999)) throw { codigo: 'id_invalido' };
    if (this.chamada || this.sessao?.papel === 'controller') throw { codigo: 'chamada_em_andamento' };
    const c = {
      alvo, sessionId: null, senha: null, timers: [], host: null,
      verificando: false, aceito: false, dialogo: false, liberada: false,
      semConfirmacao: ALVOS_SEM_CONFIRMACAO.has(alvo),
    };
    this.chamada = c;
    this.emitir('chamada', { etapa: 'enviando', alvo });
    const falhaCedo = {
      [this.identidade?.deviceId ?? -1]: [300, 'self_target'],
      111111111: [700, 'target_offline'],
      555555555: [700, 'rate_limited'],
      222222222: [700, 'target_busy'],
    }[alvo];
    if (falhaCedo) {
      this.depois(c, falhaCedo[0], () => this.falhar(c, { tipo: 'sessao', codigo: falhaCedo[1] }));
      return null;
    }
    this.depois(c, 500, () => {
      c.sessionId = crypto.randomUUID();
      this.etapa(c, 'aguardando_aceite');
      if (alvo === 444444444) {
        this.depois(c, 60000, () => this.falhar(c, { tipo: 'sessao', codigo: 'timeout' }));
      } else if (alvo === 333333333) {
        this.depois(c, 2500, () => this.falhar(c, { tipo: 'recusado', motivo: 'user_rejected' }));
      } else if (c.semConfirmacao) {
        this.depois(c, 300, () => this.conectando(c));
      } else {
        this.depois(c, 2500, () => {
          c.aceito = true;
          this.conectando(c);
        });
      }
    });
    return null;
  }

  etapa(c, etapa, extra = {}) {
    this.emitir('chamada', { etapa, alvo: c.alvo, sessionId: c.sessionId ?? undefined, ...extra });
  }

  conectando(c) {
    this.etapa(c, 'conectando');
    if (c.alvo === 666666666) {
      this.depois(c, 3000, () => this.falhar(c, { tipo: 'conexao' }));
      return;
    }
    try {
      c.host = new HostFalso(this, c);
    } catch {
      this.falhar(c, { tipo: 'conexao' });
      return;
    }
    c.host.ofertar().catch(() => this.falhar(c, { tipo: 'conexao' }));
  }

  controlAberto(c) {
    if (this.chamada !== c) return;
    this.etapa(c, 'aguardando_aceite');
    if (!c.semConfirmacao) {
      c.senha = null;
      this.depois(c, 150, () => this.liberar(c));
    } else if (c.senha !== null) {
      this.tentarSenha(c);
    } else {
      this.promptAceite(c);
    }
  }

  promptAceite(c) {
    if (c.dialogo) return;
    c.dialogo = true;
    if (c.alvo === 999999999) {
      this.depois(c, 3000, () => this.falhar(c, { tipo: 'encerrada', motivo: 'user_ended' }));
      return;
    }
    if (this.aceiteManual) return;
    this.depois(c, 15000, () => {
      c.aceito = true;
      if (!c.verificando) this.liberar(c);
    });
  }

  tentarSenha(c) {
    if (c.verificando || c.liberada || !c.sessionId || c.senha === null) return;
    const senha = c.senha;
    c.senha = null;
    c.verificando = true;
    this.etapa(c, 'verificando_senha');
    this.depois(c, 700, () => {
      c.verificando = false;
      if (c.alvo === 777777777) {
        this.falhar(c, { tipo: 'bloqueado', lockedForSecs: 540 });
      } else if (senha === SENHA_FIXA_MOCK) {
        this.tentativas.set(c.alvo, 5);
        this.liberar(c);
      } else {
        const restam = (this.tentativas.get(c.alvo) ?? 5) - 1;
        if (restam <= 0) {
          this.tentativas.set(c.alvo, 5);
          this.falhar(c, { tipo: 'bloqueado', lockedForSecs: 600 });
          return;
        }
        this.tentativas.set(c.alvo, restam);
        this.etapa(c, 'senha_incorreta', { attemptsLeft: restam });
        if (c.aceito) {
          this.liberar(c);
        } else {
          this.etapa(c, 'aguardando_aceite');
          if (c.senha !== null) this.tentarSenha(c);
          else this.promptAceite(c);
        }
      }
    });
  }

  liberar(c) {
    if (c.liberada || this.chamada !== c) return;
    c.liberada = true;
    c.host?.enviarControl({ type: 'auth.result', ok: true });
  }

  falhar(c, erro) {
    if (this.chamada !== c) return;
    this.emitir('chamada', { etapa: 'falhou', alvo: c.alvo, sessionId: c.sessionId ?? undefined, erro });
    this.descartarChamada(c);
  }

  descartarChamada(c) {
    c.timers.forEach(clearTimeout);
    c.timers = [];
    c.host?.fechar();
    c.host = null;
    if (this.chamada === c) this.chamada = null;
  }

  async enviarSenha(senha) {
    const c = this.chamada;
    if (!c) throw { codigo: 'sessao_inexistente' };
    if (c.verificando || c.liberada) return null;
    c.senha = senha;
    if (c.host?.controlAberto) {
      if (c.semConfirmacao) this.tentarSenha(c);
      else c.senha = null;
    }
    return null;
  }

  async cancelarChamada() {
    if (this.chamada) this.descartarChamada(this.chamada);
    return null;
  }

  async controlRecebido(sessionId, mensagem) {
    const c = this.chamada;
    if (!c || c.sessionId !== sessionId || this.sessao) return null;
    let m;
    try {
      m = JSON.parse(mensagem);
    } catch {
      return null;
    }
    if (m?.type === 'auth.result' && m.ok === true) {
      this.etapa(c, 'autenticada');
      this.sessao = {
        sessionId, papel: 'controller', parceiro: { id: c.alvo, nome: null },
        iniciadaEm: Date.now(), conexao: null, codigoVerificacao: gerarCodigoVerificacao(),
      };
      this.emitir('sessao', { tipo: 'iniciada', ...this.sessao });
    }
    return null;
  }

  async webrtcResposta(sessionId, resposta) {
    const c = this.chamada;
    if (c?.host && c.sessionId === sessionId) await c.host.pc.setRemoteDescription(resposta);
    return null;
  }

  async webrtcCandidato(sessionId, candidato) {
    const c = this.chamada;
    if (c?.host && c.sessionId === sessionId) {
      try {
        await c.host.pc.addIceCandidate(candidato ?? undefined);
      } catch {
        // a candidate the fake host cannot use changes nothing
      }
    }
    return null;
  }

  async webrtcEstado(sessionId, estado, conexao) {
    if (this.sessao?.sessionId === sessionId) {
      if (conexao && conexao !== this.sessao.conexao) {
        this.sessao.conexao = conexao;
        this.emitir('sessao', { tipo: 'conexao', sessionId, conexao });
      }
      if (estado === 'failed') this.encerrar('remoto', 'peer_disconnected');
    } else if (estado === 'failed' && this.chamada?.sessionId === sessionId) {
      this.falhar(this.chamada, { tipo: 'conexao' });
    }
    return null;
  }

  // Incoming request and sessions
  simularPedido(conta) {
    if (this.pedido || this.sessao) return;
    this.pedido = conta
      ? { sessionId: crypto.randomUUID(), deId: 615204873, deNome: 'NOTEBOOK-SUPORTE', expiraEm: Date.now() + 60000, conta: { nome: conta.nome, foto: conta.foto } }
      : { sessionId: crypto.randomUUID(), deId: 731406258, deNome: 'Notebook da Marina', expiraEm: Date.now() + 60000 };
    this.emitir('pedido', this.pedido);
  }

  async aceitarPedido(sessionId) {
    if (this.pedido?.sessionId !== sessionId) throw { codigo: 'sessao_inexistente' };
    const p = this.pedido;
    this.pedido = null;
    await this.esperar(800);
    this.sessao = {
      sessionId, papel: 'controlled', parceiro: { id: p.deId, nome: p.deNome },
      iniciadaEm: Date.now(), conexao: 'relay', codigoVerificacao: gerarCodigoVerificacao(),
    };
    this.emitir('sessao', { tipo: 'iniciada', ...this.sessao });
    return null;
  }

  async recusarPedido(sessionId) {
    if (this.pedido?.sessionId === sessionId) this.pedido = null;
    return null;
  }

  async encerrarSessao(sessionId) {
    if (this.sessao?.sessionId !== sessionId) throw { codigo: 'sessao_inexistente' };
    this.encerrar('local', 'user_ended');
    return null;
  }

  encerrarRemoto() {
    if (this.sessao) this.encerrar('remoto', 'peer_disconnected');
  }

  encerrar(origem, motivo) {
    const s = this.sessao;
    if (!s) return;
    this.sessao = null;
    if (this.chamada) this.descartarChamada(this.chamada);
    this.emitir('sessao', { tipo: 'encerrada', sessionId: s.sessionId, papel: s.papel, motivo, origem });
  }

  // Unattended access
  async naoAssistidoEstado() {
    await this.esperar(150);
    return { ligado: this.naoAssistido.ligado, idsAutorizados: [...this.naoAssistido.idsAutorizados] };
  }

  async naoAssistidoConfigurar(ligar, senha, idsAutorizados) {
    await this.esperar(900);
    if (ligar) {
      if (!senha || [...senha].length < 12) throw { codigo: 'senha_curta' };
      if (senha.startsWith('recusar')) throw { codigo: 'elevacao_recusada' };
      // As without a polkit authority: pkexec ends at once, nobody asked.
      if (senha.startsWith('sem-pedido')) throw { codigo: 'elevacao_recusada', detalhe: 'autorização não obtida (pkexec 127)' };
      this.naoAssistido = { ligado: true, idsAutorizados: [...idsAutorizados] };
    } else {
      if (senha?.startsWith('recusar')) throw { codigo: 'elevacao_recusada' };
      this.naoAssistido = { ligado: false, idsAutorizados: [] };
    }
    return { ligado: this.naoAssistido.ligado, idsAutorizados: [...this.naoAssistido.idsAutorizados] };
  }
}
